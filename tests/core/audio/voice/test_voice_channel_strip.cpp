#include "core/audio/voice/voice_channel_strip.h"
#include "core/audio/voice/voice_dsp_math.h"

#include "voice_test_support.h"

#include <QtTest>

#include <memory>

namespace test_voice_channel_strip {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::VoiceChainSettings;

namespace {

constexpr std::uint64_t kLatency = kDenoiseLatencyFrames;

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
    return sineSample(311.0 + 50.0 * channel, n, 0.4) + sineSample(1703.0, n, 0.1) + 0.01f;
}

// Settings with every stage after the denoiser switched off: the strip passes the gain-scaled input.
VoiceChainSettings plainStrip()
{
    VoiceChainSettings settings;
    settings.gate = settings.eq = settings.compressor = settings.deesser = settings.reverb = false;
    settings.limiter = false;
    return settings;
}

struct StripOutput {
    float left = 0.0f, right = 0.0f;
};

StripOutput runFrame(VoiceChannelStrip& strip, const VoiceChainSettings& settings, float left, float right)
{
    StripOutput out;
    processStripFrame(strip, settings, left, right, &out.left, &out.right, kRate, smoothingFraction(kRate), 0);
    return out;
}

} // namespace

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
    for (long long n = 0; n < 100; ++n) {
        float l = testSample(n, 0), r = testSample(n, 1);
        processStripDenoise(*strip, settings, l, r, fraction);
        QCOMPARE(l, testSample(n, 0));
        QCOMPARE(strip->denoise.dryOut[1], testSample(n, 1));
    }
    QVERIFY(!strip->denoise.active);

    settings.denoise = true;
    updateStripCoefficients(*strip, settings, kRate);
    QVERIFY(strip->denoise.active);
    for (std::uint64_t w = 0; w < kLatency + 600; ++w) {
        const long long n = 100 + static_cast<long long>(w);
        float l = testSample(n, 0), r = testSample(n, 1);
        processStripDenoise(*strip, settings, l, r, fraction);
        float expected = 0.0f;
        if (w < kDenoiseFadeOutFrames) {
            expected = testSample(n, 0) * (1.0f - static_cast<float>(w) / 240.0f);
        } else if (w >= kLatency) {
            const float fade = std::min(static_cast<float>(w - kLatency) / 240.0f, 1.0f);
            expected = testSample(n - static_cast<long long>(kLatency), 0) * fade;
        }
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
    QVERIFY(strip->denoise.active);
    float worst = 0.0f;
    for (const long long end = n + kRate / 2; n < end; ++n) {
        float l = testSample(n, 0), r = l;
        processStripDenoise(*strip, settings, l, r, fraction);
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
    QVERIFY(std::fabs(out.left - 0.5f * testSample(n - 1, 0)) > 1e-3f || std::fabs(processedBefore) < 1e-3f);
    QVERIFY(strip->stripFade > 0.99f);

    // Once the fade is below 1e-5 the strip is bypassed: the output is the gain-scaled input and
    // every stage meter shows equal input and output.
    for (; strip->stripFade >= 1e-5f; ++n)
        runFrame(*strip, settings, testSample(n, 0), testSample(n, 1));
    clearStripMeters(*strip);
    for (int k = 0; k < 64; ++k, ++n) {
        out = runFrame(*strip, settings, testSample(n, 0), testSample(n, 1));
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
    for (int k = 0; k < kRate / 5; ++k)
        runFrame(*strip, settings, 0.0f, 0.0f);
    settings.reverb = true;
    updateStripCoefficients(*strip, settings, kRate);
    float loudest = 0.0f;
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
        QVERIFY(strip->compressor.gain < 0.9); // the detector ran either way
    }
}

void TestVoiceChannelStrip::outputIsFiniteAndBoundedTo64()
{
    VoiceChainSettings settings = plainStrip();
    settings.gain = 8.0f;
    auto strip = makeStrip(settings);
    StripOutput out = runFrame(*strip, settings, 20.0f, -20.0f);
    QCOMPARE(out.left, 64.0f);
    QCOMPARE(out.right, -64.0f);
    out = runFrame(*strip, settings, std::numeric_limits<float>::quiet_NaN(), 1.0f);
    QCOMPARE(out.left, 0.0f);
    QVERIFY(std::isfinite(out.right));

    // The bypass passes the scaled input as it is.
    settings.enabled = false;
    updateStripCoefficients(*strip, settings, kRate);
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
    play(*used, 0, kRate / 2);
    used->reset(settings, kRate);
    auto fresh = makeStrip(settings);
    // Smoothed values and fades are the owner's: start both from the same ones.
    used->snapSmoothing(settings);
    fresh->denoiseStrength = used->denoiseStrength;
    QCOMPARE(play(*used, 7, kRate / 4), play(*fresh, 7, kRate / 4));
}

} // namespace test_voice_channel_strip

QTEST_APPLESS_MAIN(test_voice_channel_strip::TestVoiceChannelStrip)
#include "test_voice_channel_strip.moc"
