/*
 * Drives single voice channel strips with synthetic signals and checks what a listener or a meter
 * would notice: fades when stages switch, delay, silence, limits and reported reduction. A test
 * builds a strip with makeStrip, feeds it frame by frame, and after editing the settings calls
 * updateStripCoefficients before the next frame. Denoising is a separate step ahead of the rest,
 * so tests that need it call processStripDenoise themselves. The last test runs the block form
 * beside the frame form and demands the same bits in output, meters and state.
 */
#include "core/audio/voice/voice_channel_strip.h"
#include "core/audio/voice/voice_dsp_math.h"

#include "voice_test_support.h"

#include <QTest>

#include <cstring>
#include <functional>
#include <memory>

namespace test_voice_channel_strip {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::VoiceChainSettings;

namespace {

// Unsigned, so the tests cast it to long long before subtracting it from a frame index; a small
// index would otherwise wrap to a huge one.
constexpr std::uint64_t kLatency = kDenoiseLatencyFrames;

// Returns a strip ready to run at its settings. Reset does not set the smoothed values and fades,
// so snapSmoothing follows it; without that the first frames would glide towards the settings and
// exact expectations, such as a gain of 8 on the first frame, would fail.
std::unique_ptr<VoiceChannelStrip> makeStrip(const VoiceChainSettings& settings)
{
    auto strip = std::make_unique<VoiceChannelStrip>();
    strip->allocateDenoise();
    strip->reset(settings, kRate);
    strip->snapSmoothing(settings);
    return strip;
}

// A test signal with content in every sample (no exact zeros), different per channel.
float testSample(long long n, int channel)
{
    // The channel moves the lower tone, 311 for channel 0 and 361 for channel 1, so swapped or
    // merged channels give wrong samples.
    return sineSample(311.0 + 50.0 * channel, n, 0.4) + sineSample(1703.0, n, 0.1) + 0.01f;
}

// Settings with every stage after the denoiser switched off: the strip passes the gain-scaled input.
VoiceChainSettings plainStrip()
{
    // The denoise setting is left at its default; the denoise tests set it themselves.
    VoiceChainSettings settings;
    settings.gate = settings.eq = settings.compressor = settings.deesser = settings.reverb = false;
    settings.limiter = false;
    return settings;
}

struct StripOutput {
    float left = 0.0f, right = 0.0f;
};

// Runs one frame through the strip's stages after the denoiser. To include denoising, pass the
// samples through processStripDenoise first and hand over its results, as the reset test does.
StripOutput runFrame(VoiceChannelStrip& strip, const VoiceChainSettings& settings, float left, float right)
{
    StripOutput out;
    processStripFrame(strip, settings, left, right, &out.left, &out.right, kRate, smoothingFraction(kRate), 0);
    return out;
}

// A signal whose level swings from far below the gate to above the compressor's threshold and
// back, with sibilant content, so that every detector crosses its decisions.
float swingingSample(long long n, int channel)
{
    // The exponent moves between -2.5 and 0, so the level swings from about 0.003 to 1, a span of
    // 50 dB, once every 21000 frames. At n = 0 the sine is zero and the level is 10^-1.25, about
    // 0.056. The block test's 37888 frames hold almost two swings.
    const double level = std::pow(10.0, -2.5 + 2.5 * (0.5 + 0.5 * std::sin(n * 2.0 * 3.14159265 / 21000.0)));
    return static_cast<float>(level * (testSample(n, channel) + 0.5 * sineSample(6100.0 + 200.0 * channel, n, 0.5)));
}

// Stricter than ==: it tells 0.0 from -0.0 and accepts two NaNs with the same pattern. It also
// compares padding bytes, whose content is unspecified, so it suits types without padding.
template <typename T>
bool sameBits(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The equaliser's signal state, member by member (the record has padding).
bool sameEqualiserState(const DynamicEqualiser& a, const DynamicEqualiser& b)
{
    // Members not named here are not compared. New signal state in a band or in the equaliser has
    // to be added, or a difference in it goes unnoticed.
    for (int i = 0; i < zolv::session::kEqualizerBandCount; ++i) {
        const EqBand& x = a.bands[i];
        const EqBand& y = b.bands[i];
        if (!sameBits(x.sections, y.sections) || !sameBits(x.outgoing, y.outgoing) || !sameBits(x.detector, y.detector)
            || x.crossfadeFrames != y.crossfadeFrames || !sameBits(x.enableFade, y.enableFade)
            || !sameBits(x.dynamicOffsetDb, y.dynamicOffsetDb) || !sameBits(x.detectorPower, y.detectorPower))
            return false;
    }
    return a.frameCounter == b.frameCounter && sameBits(a.stageFade, b.stageFade);
}

// Changes the settings due at frame `frame`; returns whether it changed any.
using StripScript = std::function<bool(long long frame, VoiceChainSettings& settings)>;

} // namespace

} // namespace test_voice_channel_strip

// The block test keeps settings and script in separate data columns, so each type needs its own
// registration.
Q_DECLARE_METATYPE(test_voice_channel_strip::StripScript)
Q_DECLARE_METATYPE(zolv::session::VoiceChainSettings)

namespace test_voice_channel_strip {

// Every test builds its own strips and the class holds no data, so the tests can run alone or in
// any order.
class TestVoiceChannelStrip : public QObject {
    Q_OBJECT

private slots:
    void denoiseWarmupFadesOutWaitsAndFadesIn();
    void denoiseSwitchedOffKeepsItsDelayAndFadesItsStrength();
    void switchingTheStripOffFadesIntoTheScaledInput();
    void reverbSwitchedOnAgainStartsFromSilence();
    void switchedOffStagesShowNoReduction();
    void outputIsFiniteAndBoundedTo64();
    void resetReplaysLikeAFreshStrip();
    void blockFormMatchesTheFrameForm_data();
    void blockFormMatchesTheFrameForm();
};

void TestVoiceChannelStrip::denoiseWarmupFadesOutWaitsAndFadesIn()
{
    // Off at first: no delay, no change. Switched on: the undelayed input fades out over 240
    // frames, silence follows until the delayed signal arrives (one frame plus the library's lag),
    // then the delayed mix fades in over 240 frames. Strength 0 makes the mix the dry signal exactly.
    VoiceChainSettings settings = plainStrip();
    settings.denoiseStrength = 0.0f;
    auto strip = makeStrip(settings);
    const float fraction = smoothingFraction(kRate);
    // While denoising is off the samples pass through in place. The left channel is checked in the
    // output and the right in dryOut, so both the main and the dry path are covered.
    for (long long n = 0; n < 100; ++n) {
        float l = testSample(n, 0), r = testSample(n, 1);
        processStripDenoise(*strip, settings, l, r, fraction);
        QCOMPARE(l, testSample(n, 0));
        QCOMPARE(strip->denoise.dryOut[1], testSample(n, 1));
    }
    QVERIFY(!strip->denoise.active);

    settings.denoise = true;
    // Editing the settings does not start the denoiser; this call does, and the strip reports it
    // active before another frame has run.
    updateStripCoefficients(*strip, settings, kRate);
    QVERIFY(strip->denoise.active);
    // Here w counts frames since the switch and n the position in the signal. The run goes 600
    // frames past the latency: 240 for the fade in and 360 at full level.
    for (std::uint64_t w = 0; w < kLatency + 600; ++w) {
        const long long n = 100 + static_cast<long long>(w);
        float l = testSample(n, 0), r = testSample(n, 1);
        processStripDenoise(*strip, settings, l, r, fraction);
        float expected = 0.0f;
        // The fade starts at full level: w = 0 gives 1, w = 120 gives one half and w = 239 gives
        // 1/240. From 240 up to the latency the expected value stays 0.
        if (w < kDenoiseFadeOutFrames) {
            expected = testSample(n, 0) * (1.0f - static_cast<float>(w) / 240.0f);
        } else if (w >= kLatency) {
            const float fade = std::min(static_cast<float>(w - kLatency) / 240.0f, 1.0f);
            // At w equal to the latency this reads sample 100, the first one fed after the switch,
            // so nothing from before it is heard again. The fade is 0 there, one half 120 frames
            // later, and held at 1 from 240 on.
            expected = testSample(n - static_cast<long long>(kLatency), 0) * fade;
        }
        // QCOMPARE allows floats a small relative error, but against 0 just 0 passes, so the gap
        // between the fades has to be truly silent.
        QCOMPARE(l, expected);
        QCOMPARE(strip->denoise.dryOut[0], expected);
    }
    QCOMPARE(strip->denoise.warmup, kDenoiseWarmupEnd);
    QVERIFY(!strip->denoise.channelsIdentical); // the channels differ: both states run
}

void TestVoiceChannelStrip::denoiseSwitchedOffKeepsItsDelayAndFadesItsStrength()
{
    VoiceChainSettings settings = plainStrip();
    settings.denoise = true;
    auto strip = makeStrip(settings);
    QVERIFY(strip->denoise.active);
    const float fraction = smoothingFraction(kRate);
    long long n = 0;
    for (; n < kRate / 2; ++n) {
        float l = testSample(n, 0), r = l;
        processStripDenoise(*strip, settings, l, r, fraction);
    }
    QVERIFY(strip->denoise.channelsIdentical); // a mono source keeps one state running
    QVERIFY(std::fabs(strip->denoiseStrength - 1.0f) < 1e-4f);

    settings.denoise = false;
    updateStripCoefficients(*strip, settings, kRate);
    // Still active although the setting is off: the delay stays in place, so the signal does not
    // jump in time, and the strength glides to 0 instead.
    QVERIFY(strip->denoise.active);
    float worst = 0.0f;
    // The end is fixed once, from the value n has on entry, and n runs on from the first loop, so
    // the signal continues without a break.
    for (const long long end = n + kRate / 2; n < end; ++n) {
        float l = testSample(n, 0), r = l;
        processStripDenoise(*strip, settings, l, r, fraction);
        // The first quarter second is left to the glide of the strength; the error is measured
        // after it.
        if (n > end - kRate / 4)
            worst = std::max(worst, std::fabs(l - testSample(n - static_cast<long long>(kLatency), 0)));
    }
    QVERIFY2(worst < 1e-4f, qPrintable(QString::number(worst))); // the dry signal, still delayed
    QVERIFY(strip->denoiseStrength < 1e-5f);
}

void TestVoiceChannelStrip::switchingTheStripOffFadesIntoTheScaledInput()
{
    VoiceChainSettings settings;
    settings.gain = 0.5f;
    settings.reverbMix = 0.6f;
    auto strip = makeStrip(settings);
    long long n = 0;
    StripOutput out;
    for (; n < 4800; ++n)
        out = runFrame(*strip, settings, testSample(n, 0), testSample(n, 1));
    const float processedBefore = out.left;

    settings.enabled = false;
    updateStripCoefficients(*strip, settings, kRate);
    // The first frames still carry most of the processed signal: no cut.
    out = runFrame(*strip, settings, testSample(n, 0), testSample(n, 1));
    ++n;
    // n has moved on, so n - 1 is the frame just run. The output has to differ from the plain
    // scaled input; the second condition lets the check pass when the processed signal was itself
    // near zero, where a difference would tell nothing.
    QVERIFY(std::fabs(out.left - 0.5f * testSample(n - 1, 0)) > 1e-3f || std::fabs(processedBefore) < 1e-3f);
    QVERIFY(strip->stripFade > 0.99f);

    // Once the fade is below 1e-5 the strip is bypassed: the output is the gain-scaled input and
    // every stage meter shows equal input and output.
    for (; strip->stripFade >= 1e-5f; ++n)
        runFrame(*strip, settings, testSample(n, 0), testSample(n, 1));
    // Cleared once the bypass has begun, so the meters hold nothing from the fade. The 64 passed
    // to finishStripMeters is the number of frames run in between.
    clearStripMeters(*strip);
    for (int k = 0; k < 64; ++k, ++n) {
        out = runFrame(*strip, settings, testSample(n, 0), testSample(n, 1));
        // Uses the strip's current inputGain, not the setting, so the check follows the value the
        // strip really applied.
        QCOMPARE(out.left, strip->inputGain * testSample(n, 0));
        QCOMPARE(out.right, strip->inputGain * testSample(n, 1));
    }
    finishStripMeters(*strip, 64);
    for (int module = StripModuleGate; module < kStripModuleCount; ++module) {
        QCOMPARE(strip->meters[module].input.peakLeft, strip->meters[module].output.peakLeft);
        QCOMPARE(strip->squares[module].input[1], strip->squares[module].output[1]);
        QCOMPARE(strip->meters[module].gainReductionDb, 0.0f);
    }
    QCOMPARE(strip->gate.sidechain, (std::array<float, 2>{0.0f, 0.0f}));
}

void TestVoiceChannelStrip::reverbSwitchedOnAgainStartsFromSilence()
{
    VoiceChainSettings settings = plainStrip();
    settings.reverb = true;
    settings.reverbMix = 1.0f;
    settings.reverbSeconds = 6.0f;
    auto strip = makeStrip(settings);
    long long n = 0;
    for (; n < kRate / 2; ++n)
        runFrame(*strip, settings, testSample(n, 0), testSample(n, 1));

    // Off: the fade runs out with the tail still in the lines; on again: nothing of it plays.
    settings.reverb = false;
    updateStripCoefficients(*strip, settings, kRate);
    // A fifth of a second is enough for the fade to run out but short against the reverbSeconds of
    // 6, and the input is silent so nothing new enters the lines.
    for (int k = 0; k < kRate / 5; ++k)
        runFrame(*strip, settings, 0.0f, 0.0f);
    settings.reverb = true;
    updateStripCoefficients(*strip, settings, kRate);
    float loudest = 0.0f;
    // With silent input, anything heard now could come from nowhere but the old tail, so the
    // loudest sample has to be exactly 0.
    for (int k = 0; k < kRate / 2; ++k) {
        const StripOutput out = runFrame(*strip, settings, 0.0f, 0.0f);
        loudest = std::max({loudest, std::fabs(out.left), std::fabs(out.right)});
    }
    QCOMPARE(loudest, 0.0f);
}

void TestVoiceChannelStrip::switchedOffStagesShowNoReduction()
{
    // A quiet signal under the gate's threshold and a loud one over the compressor's: the stages
    // that are on report reduction, the ones switched off report 0 dB although their detectors run.
    for (const bool stagesOn : {true, false}) {
        VoiceChainSettings settings;
        settings.gate = settings.compressor = stagesOn;
        settings.gateThresholdDb = -20.0f;
        settings.gateRangeDb = 6.0f;
        settings.thresholdDb = -60.0f;
        auto strip = makeStrip(settings);
        const float level = 0.05f; // about -26 dBFS
        for (long long n = 0; n < kRate; ++n) {
            // The first half lets the detectors and fades settle; the meters are cleared here so
            // that they cover the second half alone, which is the frame count given to
            // finishStripMeters.
            if (n == kRate / 2)
                clearStripMeters(*strip);
            runFrame(*strip, settings, level * testSample(n, 0), level * testSample(n, 1));
        }
        finishStripMeters(*strip, kRate / 2);
        for (int module : {StripModuleGate, StripModuleCompressor}) {
            const float reduction = strip->meters[module].gainReductionDb;
            if (stagesOn)
                QVERIFY2(reduction > 1.0f, qPrintable(QString("module %1: %2 dB").arg(module).arg(reduction)));
            else
                QVERIFY2(std::fabs(reduction) < 1e-6f, qPrintable(QString("module %1: %2 dB").arg(module).arg(reduction)));
        }
        // Checked for both passes: without it, a switched-off compressor could show 0 dB merely
        // because its detector had stopped.
        QVERIFY(strip->compressor.gain < 0.9); // the detector ran either way
    }
}

void TestVoiceChannelStrip::outputIsFiniteAndBoundedTo64()
{
    VoiceChainSettings settings = plainStrip();
    settings.gain = 8.0f;
    auto strip = makeStrip(settings);
    // The scaled input is 20 * 8 = 160, beyond the bound, so both channels stop at 64 with their
    // signs kept.
    StripOutput out = runFrame(*strip, settings, 20.0f, -20.0f);
    QCOMPARE(out.left, 64.0f);
    QCOMPARE(out.right, -64.0f);
    // A NaN comes out as 0 in its own channel, and the other channel stays finite.
    out = runFrame(*strip, settings, std::numeric_limits<float>::quiet_NaN(), 1.0f);
    QCOMPARE(out.left, 0.0f);
    QVERIFY(std::isfinite(out.right));

    // The bypass passes the scaled input as it is.
    settings.enabled = false;
    updateStripCoefficients(*strip, settings, kRate);
    // Set by hand to skip the fade and reach the bypass in the next frame. There the same 160
    // passes unbounded.
    strip->stripFade = 0.0f;
    out = runFrame(*strip, settings, 20.0f, -20.0f);
    QCOMPARE(out.left, 160.0f);
}

void TestVoiceChannelStrip::resetReplaysLikeAFreshStrip()
{
    VoiceChainSettings settings;
    settings.denoise = true;
    settings.eqDynamic[1] = true;
    settings.eqType[3] = 3;
    settings.eqSlope[3] = 24;
    auto used = makeStrip(settings);
    const float fraction = smoothingFraction(kRate);
    // Plays a stretch of the test signal through the denoiser and then the other stages, and
    // returns the output as left and right in turn. It changes just the strip it is given, so the
    // order of the two calls compared at the end does not matter.
    const auto play = [&](VoiceChannelStrip& strip, long long from, long long count) {
        std::vector<float> out;
        for (long long n = from; n < from + count; ++n) {
            float l = testSample(n, 0), r = testSample(n, 1);
            processStripDenoise(strip, settings, l, r, fraction);
            const StripOutput o = runFrame(strip, settings, l, r);
            out.push_back(o.left);
            out.push_back(o.right);
        }
        return out;
    };
    // Fills the strip's delays, filters and detectors, so that the reset has something to clear;
    // the output is not used.
    play(*used, 0, kRate / 2);
    used->reset(settings, kRate);
    auto fresh = makeStrip(settings);
    // Smoothed values and fades are the owner's: start both from the same ones.
    used->snapSmoothing(settings);
    // The denoise strength is smoothed as well, so it is copied; two different starting strengths
    // would glide differently and hide whether reset did its part.
    fresh->denoiseStrength = used->denoiseStrength;
    QCOMPARE(play(*used, 7, kRate / 4), play(*fresh, 7, kRate / 4));
}

void TestVoiceChannelStrip::blockFormMatchesTheFrameForm_data()
{
    QTest::addColumn<VoiceChainSettings>("start");
    QTest::addColumn<StripScript>("script");

    // Reports no change at any frame, so the row runs from start to end on its first settings.
    const StripScript none = [](long long, VoiceChainSettings&) { return false; };
    QTest::newRow("defaults") << VoiceChainSettings{} << none;
    {
        VoiceChainSettings s;
        s.compressorDetector = 1;
        s.compressorSidechainHPHz = 150.0f;
        s.deessMode = 1;
        s.gateSidechainHPHz = 80.0f;
        s.gateSidechainLPHz = 5000.0f;
        s.eqDb[1] = 6.0f;
        s.eqDynamic[1] = true;
        s.eqThresholdDb[1] = -30.0f;
        s.eqType[3] = 3;
        s.eqSlope[3] = 24;
        s.preDelayMs = 0.0f;
        QTest::newRow("detector variants, dynamic band, no pre-delay") << s << none;
    }
    // The frames are multiples of 37 but not all of 256: 2368 is 64 * 37, yet lies inside the
    // 256-frame block that starts at 2304. Changes are applied at block starts, so each block size
    // places them differently, but both strips get them at the same moment.
    QTest::newRow("settings glide and crossfade")
        << VoiceChainSettings{} << StripScript([](long long frame, VoiceChainSettings& s) {
               switch (frame) {
               case 2368: s.gain = 1.8f; s.reverbMix = 0.5f; s.compressorMix = 0.4f; s.makeupGain = 2.0f; return true;
               case 4736: s.reverbRoomSize = 0.9f; s.reverbDiffusion = 0.3f; s.reverbWidth = 0.4f; return true;
               case 9472: s.preDelayMs = 40.0f; s.reverbEarlyMix = 0.7f; s.reverbDampingHz = 3000.0f; return true;
               case 14208: s.gate = false; s.deesser = false; s.compressor = false; s.eqDb[0] = -8.0f; return true;
               case 18944: s.reverb = false; return true;
               case 23680: s.reverb = true; s.gate = true; s.deessHz = 8000.0f; return true;
               // Alone, so that nothing else glides meanwhile.
               case 30784: s.reverbRoomSize = 0.3f; return true;
               case 34336: s.preDelayMs = 5.0f; return true;
               default: return false;
               }
           });
    QTest::newRow("strip switched off and on")
        << VoiceChainSettings{} << StripScript([](long long frame, VoiceChainSettings& s) {
               // Toggles the setting: off at 2368 and on again at 28416, 26048 frames later.
               if (frame == 2368 || frame == 28416) {
                   s.enabled = !s.enabled;
                   return true;
               }
               return false;
           });
}

void TestVoiceChannelStrip::blockFormMatchesTheFrameForm()
{
    // The block form against the frame form frame after frame on equal strips, at several block
    // sizes: every output sample, the captured pairs, the meters' sums after each block and the
    // state at the end are the same bits.
    QFETCH(VoiceChainSettings, start);
    QFETCH(StripScript, script);
    const float fraction = smoothingFraction(kRate);
    // 37888 is 1024 * 37 and 148 * 256, so no run ends in a partial block.
    constexpr long long kFrames = 37888; // a multiple of each block size

    for (const std::size_t block : {std::size_t(1), std::size_t(37), std::size_t(256)}) {
        VoiceChainSettings settings = start;
        auto byFrame = makeStrip(settings);
        auto byBlock = makeStrip(settings);
        std::vector<float> left(block), right(block), eqInput(2 * block), eqOutput(2 * block), band(2 * block);
        for (long long first = 0; first < kFrames; first += static_cast<long long>(block)) {
            // The changes due within the block take effect at its start.
            bool changed = false;
            // The script is called first in the expression on purpose: with the operands the other
            // way round, || would skip it after the first change and lose later changes due in the
            // same block.
            for (long long n = first; n < first + static_cast<long long>(block); ++n)
                changed = script(n, settings) || changed;
            if (changed) {
                updateStripCoefficients(*byFrame, settings, kRate);
                updateStripCoefficients(*byBlock, settings, kRate);
            }
            float lowestHeard = 1.0f;
            for (std::size_t i = 0; i < block; ++i) {
                left[i] = swingingSample(first + static_cast<long long>(i), 0);
                right[i] = swingingSample(first + static_cast<long long>(i), 1);
            }
            // The taps point into the test's buffers, which hold one stereo pair per frame for a
            // full block, matching captureFrames.
            StripBlockTaps taps;
            taps.eqInput = eqInput.data();
            taps.eqOutput = eqOutput.data();
            taps.deessBand = band.data();
            taps.captureFrames = block;
            taps.lowestCompressorGain = &lowestHeard;
            // Works in place: left and right hold the output afterwards. The frame form below
            // therefore generates the input again instead of reading it from them.
            processStripBlock(*byBlock, settings, left.data(), right.data(), block, kRate, fraction, taps);

            float lowestExpected = 1.0f;
            for (std::size_t i = 0; i < block; ++i) {
                const long long n = first + static_cast<long long>(i);
                const StripOutput out = runFrame(*byFrame, settings, swingingSample(n, 0), swingingSample(n, 1));
                // The share of the compressor that is heard, from the mix and fades as this frame
                // left them. With a gain of 0.5 and a share of 0.4 the heard gain is 1 + (0.5 - 1)
                // * 0.4 = 0.8. The minimum starts at 1, no reduction.
                const double share = byFrame->compressorMix * byFrame->stripFade * byFrame->compressorFade;
                lowestExpected = std::min(lowestExpected,
                                          static_cast<float>(1.0 + (byFrame->compressor.gain - 1.0) * share));
                // The strip keeps these pairs for its latest frame alone, so they are compared
                // before the next runFrame overwrites them.
                if (!sameBits(out.left, left[i]) || !sameBits(out.right, right[i])
                    || !sameBits(byFrame->eqInput, std::array<float, 2>{eqInput[2 * i], eqInput[2 * i + 1]})
                    || !sameBits(byFrame->eqOutput, std::array<float, 2>{eqOutput[2 * i], eqOutput[2 * i + 1]})
                    || !sameBits(byFrame->deesser.bandOutput, std::array<float, 2>{band[2 * i], band[2 * i + 1]}))
                    QFAIL(qPrintable(QStringLiteral("block %1: frame %2 differs (%3 against %4)")
                                         .arg(block).arg(n).arg(double(left[i]), 0, 'g', 9).arg(double(out.left), 0, 'g', 9)));
            }
            QVERIFY2(sameBits(lowestHeard, lowestExpected), qPrintable(QStringLiteral("block %1 at %2").arg(block).arg(first)));
            // Neither strip's meters are cleared during the run, so the sums keep growing and a
            // single different frame would go on showing in later blocks.
            QVERIFY2(sameBits(byBlock->meters, byFrame->meters) && sameBits(byBlock->squares, byFrame->squares),
                     qPrintable(QStringLiteral("meters, block %1 at %2").arg(block).arg(first)));
        }
        QVERIFY(sameBits(byBlock->gate, byFrame->gate));
        QVERIFY(sameBits(byBlock->compressor, byFrame->compressor));
        QVERIFY(sameBits(byBlock->deesser, byFrame->deesser));
        QVERIFY(sameEqualiserState(byBlock->equaliser, byFrame->equaliser));
        QVERIFY(sameBits(byBlock->reverb, byFrame->reverb));
        // The smoothed gains and fades are compared through member pointers. The braced list needs
        // them all to have the same type, so a member of another type needs its own check.
        for (const auto member : {&VoiceChannelStrip::inputGain, &VoiceChannelStrip::makeupGain, &VoiceChannelStrip::reverbMix,
                                  &VoiceChannelStrip::compressorMix, &VoiceChannelStrip::stripFade, &VoiceChannelStrip::gateFade,
                                  &VoiceChannelStrip::compressorFade, &VoiceChannelStrip::deesserFade,
                                  &VoiceChannelStrip::reverbFade})
            QVERIFY(sameBits((*byBlock).*member, (*byFrame).*member));
    }
}

} // namespace test_voice_channel_strip

QTEST_APPLESS_MAIN(test_voice_channel_strip::TestVoiceChannelStrip)
#include "test_voice_channel_strip.moc"
