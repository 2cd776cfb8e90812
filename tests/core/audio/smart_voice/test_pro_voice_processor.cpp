/*
 * Runs ProVoiceProcessor one stereo frame at a time, in place, and checks both the samples and
 * what the processor reports about itself. The usual path is create, configure with a settings
 * record, processFrame, then a look at errorCode, faulted and the settings of the single stages.
 * Records start from a small helper and are altered by a Change function, so a data row differs
 * from a known base in just the fields it names. Error code 1 stands for refused settings, 2 for
 * denoise without a runner, 3 for convolution without an impulse response, and 4 for a fault. The
 * first processed frame matters: before it any valid record is accepted, after it the structural
 * fields are locked.
 */
#include "core/audio/smart_voice/pro_voice_processor.h"

#include "smart_voice_settings_change.h"
#include "smart_voice_test_support.h"

#include <QTest>

#include <functional>
#include <stdexcept>

namespace test_pro_voice_processor {

using namespace zolv::audio;
using zolv::session::SmartVoiceSettings;
using pro_test::kRate;

namespace {

using Change = std::function<void(SmartVoiceSettings &)>;

// Differs from the built-in record in `enabled` alone, so the stages keep their built-in switches
// and values.
SmartVoiceSettings enabledDefaults()
{
    SmartVoiceSettings settings;
    settings.enabled = true;
    return settings;
}

// Every stage off: what is left is the flat tone equaliser and what a test turns on.
SmartVoiceSettings bareChain()
{
    SmartVoiceSettings settings = enabledDefaults();
    settings.resonanceEnabled = false;
    settings.deesserEnabled = false;
    settings.autoLevelEnabled = false;
    settings.compressionEnabled = false;
    // The tone equaliser sits at 0 dB here, so a frame comes out as it went in; saturationCurve
    // relies on that.
    return settings;
}

// The value depends on n alone, so a test can recompute the input of an earlier frame; spacePath
// does so with n - delay.
float voiceSample(long long n)
{
    return static_cast<float>(pro_test::sine(180.0, n, 0.3) + pro_test::sine(2600.0, n, 0.05)
                              + pro_test::sine(7000.0, n, 0.02));
}

// Reports success and writes to neither buffer. That is enough for denoisePath, which looks at
// latency, the initial delay and the fault state, not at denoised sound.
bool copyIntoNoise(void *, float *, float *, std::size_t)
{
    return true;
}

} // namespace

// Qt Test runs each slot that has a `_data` partner once per row of that partner. The tests build
// their own processors, because the running lock and a fault outlast a single frame and would leak
// into the next case.
class TestProVoiceProcessor : public QObject {
    Q_OBJECT

private slots:
    void creation();
    void defaultsPassUnchanged();
    void derivedStageSettings_data();
    void derivedStageSettings();
    void sampleLimitFaultsForGood_data();
    void sampleLimitFaultsForGood();
    void outputOverLimitFaults();
    void runningLocksStructure_data();
    void runningLocksStructure();
    void refusalCodes_data();
    void refusalCodes();
    void saturationCurve();
    void spacePath();
    void denoisePath();
};

void TestProVoiceProcessor::creation()
{
    for (const int rate : {44100, 48000, 96000})
        QVERIFY(ProVoiceProcessor::create(rate));
    // An unsupported rate is reported by an exception, not by a null result. If create returned
    // normally, QFAIL would end the test before the message is compared.
    try {
        ProVoiceProcessor::create(32000);
        QFAIL("created");
    } catch (const std::invalid_argument &error) {
        QCOMPARE(QByteArray(error.what()), QByteArray("supported sample rate"));
    }
}

// The built-in record has `enabled` off: pairs pass bit for bit, no latency, but the tail
// already counts the resonance suppressor (4 × rate).
void TestProVoiceProcessor::defaultsPassUnchanged()
{
    auto processor = ProVoiceProcessor::create(kRate);
    QVERIFY(processor->configure(SmartVoiceSettings{}));
    for (long long n = 0; n < kRate / 10; ++n) {
        const float input = voiceSample(n);
        // The channels carry opposite signs, so swapped or mixed channels would show up as a
        // mismatch.
        float left = input, right = -input;
        processor->processFrame(left, right);
        QCOMPARE(left, input);
        QCOMPARE(right, -input);
    }
    QCOMPARE(processor->latencyFrames(), 0u);
    // At 48000 Hz this is 192000 frames, counted although the processor is switched off.
    QCOMPARE(processor->tailFrames(), std::uint32_t(4 * kRate));

    // `enabled` is locked once running. Enabled with every stage at its default: the adaptation
    // flag is never set, so the de-esser and the level stage hold at 0 dB while the compressor
    // works.
    QVERIFY(!processor->configure(enabledDefaults()));
    processor = ProVoiceProcessor::create(kRate);
    QVERIFY(processor->configure(enabledDefaults()));
    QCOMPARE(processor->latencyFrames(), 0u);
    for (long long n = 0; n < kRate; ++n) {
        // Doubling the signal lifts it well above the compressor's -18 dB threshold, so that the
        // reduction checked after the loop has to exceed 1 dB.
        float left = 2.0f * voiceSample(n), right = left;
        processor->processFrame(left, right);
        QVERIFY(std::isfinite(left));
    }
    QCOMPARE(processor->deesserReductionDb(), 0.0f);
    QCOMPARE(processor->autoLevel().currentGainDb(), 0.0f);
    QVERIFY(processor->compressorReductionDb() > 1.0f);
    QCOMPARE(processor->errorCode(), 0);
}

// Each row gives a change to the enabled record and the values the stages must then hold. Tone
// tilts the two shelves against each other: tone 1 gives -2 dB low and +2 dB high, tone -1 the
// reverse.
void TestProVoiceProcessor::derivedStageSettings_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<float>("lowDb");
    QTest::addColumn<float>("highDb");
    QTest::addColumn<float>("resonanceStrength");
    QTest::addColumn<float>("ratio");
    QTest::addColumn<std::uint32_t>("bands");
    QTest::newRow("defaults") << Change([](SmartVoiceSettings &) {}) << 0.0f << 0.0f << 2.0f << 2.0f << 1u;
    QTest::newRow("tone 1") << Change([](SmartVoiceSettings &s) { s.tone = 1.0f; }) << -2.0f << 2.0f << 2.0f << 2.0f
                            << 1u;
    // The high shelf would reach 6 + 2 = 8 dB and is held at 6. The low shelf stays at -2 dB
    // although intensity is raised, so tone does not scale with intensity, while the resonance
    // strength goes from 2 to 4.
    QTest::newRow("high clamped") << Change([](SmartVoiceSettings &s) {
        s.intensity = 1.0f;
        s.eqDb[2] = 6.0f;
        s.tone = 1.0f;
    }) << -2.0f << 6.0f << 4.0f << 2.0f << 1u;
    // With the high shelf at -2 dB the expected resonance strength is 4 / 1.2, about 3.33. In the
    // rows above the low shelf is at -2 dB instead, and no such division takes place.
    QTest::newRow("budget shared with a lowered shelf") << Change([](SmartVoiceSettings &s) {
        s.tone = -1.0f;
        s.resonanceStrength = 10.0f;
    }) << 2.0f << -2.0f << 4.0f / 1.2f << 2.0f << 1u;
    // The stage gets a ratio of 4 for a requested 3, so the value in the record is not the one the
    // compressor runs with.
    QTest::newRow("stability widens the ratio") << Change([](SmartVoiceSettings &s) {
        s.stability = 1.0f;
        s.compressionRatio = 3.0f;
    }) << 0.0f << 0.0f << 2.0f << 4.0f << 1u;
    // The overall compressionRatio of 5 does not reach the first band, which keeps its own ratio
    // of 2. With a single band the overall value is the one that counts, as in the row above.
    QTest::newRow("multiband keeps its bands") << Change([](SmartVoiceSettings &s) {
        s.multibandEnabled = true;
        s.multibandCount = 4;
        s.compressionRatio = 5.0f;
    }) << 0.0f << 0.0f << 2.0f << 2.0f << 4u;
}

// What each stage receives from the record.
void TestProVoiceProcessor::derivedStageSettings()
{
    QFETCH(Change, change);
    QFETCH(float, lowDb);
    QFETCH(float, highDb);
    QFETCH(float, resonanceStrength);
    QFETCH(float, ratio);
    QFETCH(std::uint32_t, bands);
    auto processor = ProVoiceProcessor::create(kRate);
    SmartVoiceSettings settings = enabledDefaults();
    change(settings);
    QVERIFY(processor->configure(settings));
    QCOMPARE(processor->toneEqualizer().settings().lowGainDb, lowDb);
    QCOMPARE(processor->toneEqualizer().settings().midGainDb, 0.0f);
    QCOMPARE(processor->toneEqualizer().settings().highGainDb, highDb);
    // Compared with a tolerance because 4 / 1.2 has no exact float value.
    QVERIFY(std::fabs(processor->resonance().settings().strength - resonanceStrength) < 1e-5f);
    QCOMPARE(processor->resonance().settings().quality, 0);
    QCOMPARE(processor->resonance().settings().wet, 1.0f);
    QCOMPARE(processor->compressor().settings().bandCount, bands);
    QCOMPARE(processor->compressor().settings().bands[0].ratio, ratio);
    QCOMPARE(processor->compressor().settings().bands[0].thresholdDb, -18.0f);
    // These expectations are computed from the changed record instead of coming from a column. The
    // factor 2 × intensity means that intensity 0.5 passes deessStrength on unscaled, and the
    // result is capped at 1.
    QCOMPARE(processor->deesser().settings().strength, std::min(1.0f, 2.0f * settings.intensity * settings.deessStrength));
    QCOMPARE(processor->deesser().settings().frequencyHz, 6000.0f);
    // Stability 0 gives 0.5 dB per second, stability 1 gives 2.5.
    QCOMPARE(processor->autoLevel().settings().speedDbPerSecond, 2.0f * settings.stability + 0.5f);
    QCOMPARE(processor->autoLevel().settings().maxBoostDb, 6.0f);
}

// The limit is inclusive: a magnitude of exactly 64 passes and 64.5 does not. NaN needs its own
// row because every ordered comparison with it is false, so a plain "greater than 64" test would
// let it through.
void TestProVoiceProcessor::sampleLimitFaultsForGood_data()
{
    QTest::addColumn<float>("sample");
    QTest::addColumn<bool>("faults");
    QTest::newRow("64 passes") << 64.0f << false;
    QTest::newRow("-64 passes") << -64.0f << false;
    QTest::newRow("64.5") << 64.5f << true;
    QTest::newRow("NaN") << std::nanf("") << true;
    QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << true;
}

// A bad input sample faults the processor: silence from then on, also after reset.
void TestProVoiceProcessor::sampleLimitFaultsForGood()
{
    QFETCH(float, sample);
    QFETCH(bool, faults);
    auto processor = ProVoiceProcessor::create(kRate);
    QVERIFY(processor->configure(bareChain()));
    // Just the left sample is bad; the right one is valid and must still be silenced along with
    // it.
    float left = sample, right = 0.1f;
    processor->processFrame(left, right);
    QCOMPARE(processor->faulted(), faults);
    QCOMPARE(processor->errorCode(), faults ? 4 : 0);
    if (faults) {
        QCOMPARE(left, 0.0f);
        QCOMPARE(right, 0.0f);
    }
    // Reset clears neither the fault nor, as the loop shows, the silence.
    processor->reset();
    QCOMPARE(processor->faulted(), faults);
    for (long long n = 0; n < 100; ++n) {
        const float input = voiceSample(n);
        float l = input, r = input;
        processor->processFrame(l, r);
        if (faults)
            QCOMPARE(l, 0.0f);
    }
    // Not even settings bring a faulted processor back.
    QVERIFY(processor->configure(bareChain()));
    // The configure call above succeeds even on a faulted processor, so its result says nothing
    // about whether sound will come out.
    float l = 0.5f, r = 0.5f;
    processor->processFrame(l, r);
    QCOMPARE(l, faults ? 0.0f : l);
}

// The output is checked as well: make-up gain pushing 20 past 64 faults.
void TestProVoiceProcessor::outputOverLimitFaults()
{
    auto processor = ProVoiceProcessor::create(kRate);
    SmartVoiceSettings settings = bareChain();
    settings.compressionEnabled = true;
    // 12 dB is a factor of about 3.98. An input of 10 leaves at about 39.8, under the limit, while
    // 20 leaves at about 79.6 and faults, although 20 itself is a legal input. The range of 0 dB
    // keeps gain reduction out of the sum, so make-up gain acts alone.
    settings.bands[0].outputDb = 12.0f;
    settings.bands[0].rangeDb = 0.0f;
    QVERIFY(processor->configure(settings));
    float left = 10.0f, right = 10.0f;
    processor->processFrame(left, right);
    QVERIFY(!processor->faulted());
    QVERIFY(std::fabs(left - 10.0f * std::pow(10.0f, 0.6f)) < 1e-3f);
    left = 20.0f;
    // With the right channel silent, the left one alone must trip the check.
    right = 0.0f;
    processor->processFrame(left, right);
    QVERIFY(processor->faulted());
    // The frame that crosses the limit is itself replaced by silence, so the excessive value never
    // leaves the processor.
    QCOMPARE(left, 0.0f);
    QCOMPARE(processor->errorCode(), 4);
}

// `structural` marks the changes a running processor must refuse. Intensity and threshold are
// plain values and stay adjustable while audio runs.
void TestProVoiceProcessor::runningLocksStructure_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("structural");
    QTest::newRow("enabled") << Change([](SmartVoiceSettings &s) { s.enabled = false; }) << true;
    QTest::newRow("multiband") << Change([](SmartVoiceSettings &s) { s.multibandEnabled = true; }) << true;
    QTest::newRow("pitch") << Change([](SmartVoiceSettings &s) { s.pitch.enabled = true; }) << true;
    QTest::newRow("morph") << Change([](SmartVoiceSettings &s) { s.morph.enabled = true; }) << true;
    QTest::newRow("pre-delay") << Change([](SmartVoiceSettings &s) { s.reverbPreDelayMs = 20.0f; }) << true;
    QTest::newRow("intensity") << Change([](SmartVoiceSettings &s) { s.intensity = 0.9f; }) << false;
    QTest::newRow("threshold") << Change([](SmartVoiceSettings &s) { s.compressionThresholdDb = -30.0f; }) << false;
    // The compressor's own layout lock covers its crossovers, used or not.
    QTest::newRow("crossover without multiband") << Change([](SmartVoiceSettings &s) { s.crossovers[0] = 300.0f; })
                                                 << true;
}

// Once a frame has run, structural fields and the pre-delay are locked (code 1, settings kept);
// on a fresh processor the same change is accepted.
void TestProVoiceProcessor::runningLocksStructure()
{
    QFETCH(Change, change);
    QFETCH(bool, structural);
    SmartVoiceSettings changed = enabledDefaults();
    change(changed);

    // Shows that the change is valid in itself, so a refusal further down can come from the
    // running lock alone. It also shows that configure may be called repeatedly before the first
    // frame.
    auto fresh = ProVoiceProcessor::create(kRate);
    QVERIFY(fresh->configure(enabledDefaults()));
    QVERIFY(fresh->configure(changed));

    auto running = ProVoiceProcessor::create(kRate);
    QVERIFY(running->configure(enabledDefaults()));
    // One frame is enough to put the processor into the running state.
    float left = 0.1f, right = 0.1f;
    running->processFrame(left, right);
    QVERIFY(running->running());
    QCOMPARE(running->configure(changed), !structural);
    QCOMPARE(running->errorCode(), structural ? 1 : 0);
    // The stored record equals the changed one exactly when the change was accepted; a refused
    // record is not taken over in part.
    QVERIFY((running->settings() == changed) == !structural);
}

// Codes 2 and 3 depend on what is attached: denoisePath and spacePath get the same switches
// accepted after supplying a runner or an impulse response. The remaining rows break a limit on a
// value and give code 1.
void TestProVoiceProcessor::refusalCodes_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<int>("code");
    QTest::newRow("denoise") << Change([](SmartVoiceSettings &s) { s.denoiseEnabled = true; }) << 2;
    QTest::newRow("convolution") << Change([](SmartVoiceSettings &s) { s.convolutionEnabled = true; }) << 3;
    QTest::newRow("eq 7 dB") << Change([](SmartVoiceSettings &s) { s.eqDb[1] = 7.0f; }) << 1;
    QTest::newRow("ratio 21") << Change([](SmartVoiceSettings &s) { s.compressionRatio = 21.0f; }) << 1;
    // Both values are acceptable one by one, but the limit of 20 also applies to the ratio after
    // stability has widened it.
    QTest::newRow("ratio 20 widened past 20") << Change([](SmartVoiceSettings &s) {
        s.compressionRatio = 20.0f;
        s.stability = 1.0f;
    }) << 1;
    QTest::newRow("saturation 0.3") << Change([](SmartVoiceSettings &s) { s.saturation = 0.3f; }) << 1;
    QTest::newRow("damping 900 Hz") << Change([](SmartVoiceSettings &s) { s.reverbDampingHz = 900.0f; }) << 1;
    QTest::newRow("pitch scale 4") << Change([](SmartVoiceSettings &s) { s.pitch.scale = 4; }) << 1;
    // The crossovers ascend, but 1200 Hz is only 1.2 times 1000 Hz; rising order alone is not
    // enough.
    QTest::newRow("crossovers too close") << Change([](SmartVoiceSettings &s) {
        s.multibandEnabled = true;
        s.crossovers = {1000.0f, 1200.0f, 6000.0f};
    }) << 1;
}

// Each refusal names its cause and keeps the previous settings in force.
void TestProVoiceProcessor::refusalCodes()
{
    QFETCH(Change, change);
    QFETCH(int, code);
    auto processor = ProVoiceProcessor::create(kRate);
    SmartVoiceSettings before = enabledDefaults();
    // Makes this record differ from both the built-in one and the enabled defaults, so a refusal
    // that fell back to either would be noticed.
    before.intensity = 0.7f;
    QVERIFY(processor->configure(before));
    SmartVoiceSettings settings = enabledDefaults();
    change(settings);
    QVERIFY(!processor->configure(settings));
    QCOMPARE(processor->errorCode(), code);
    QVERIFY(processor->settings() == before);
    // A successful configure clears the code left by the refusal.
    QVERIFY(processor->configure(before));
    QCOMPARE(processor->errorCode(), 0);
}

// Saturation 0 leaves samples bit for bit; 0.2 maps 1 to 0.8 + 0.2·tanh(1.8)²/1.8.
void TestProVoiceProcessor::saturationCurve()
{
    auto processor = ProVoiceProcessor::create(kRate);
    QVERIFY(processor->configure(bareChain()));
    float left = 1.0f, right = -0.25f;
    processor->processFrame(left, right);
    QCOMPARE(left, 1.0f);
    QCOMPARE(right, -0.25f);

    SmartVoiceSettings saturated = bareChain();
    saturated.saturation = 0.2f;
    // The processor has already run a frame, so this also shows that saturation may change while
    // running.
    QVERIFY(processor->configure(saturated));
    left = 1.0f;
    right = -1.0f;
    processor->processFrame(left, right);
    // The result is 80 % of the input plus 20 % of the shaped signal, about 0.8996 for an input of
    // 1. The curve is odd, so -1 gives the same magnitude with a negative sign.
    const double expected = 0.8 + 0.2 * std::tanh(1.8) * std::tanh(1.8) / 1.8;
    QVERIFY(std::fabs(left - expected) < 1e-6);
    QVERIFY(std::fabs(right + expected) < 1e-6);
}

// With an impulse response installed, "space" mixes the dry signal (delayed by the engine's
// 128 frames) with the pre-delayed, damped wet path; its latency and tail are counted.
void TestProVoiceProcessor::spacePath()
{
    // The two ends of the mix isolate one path each: 0 is the dry signal alone, 1 the wet signal
    // alone.
    for (const float space : {0.0f, 1.0f}) {
        auto processor = ProVoiceProcessor::create(kRate);
        // A single 1 per channel makes the convolution return its input, which leaves delay and
        // width as the visible effects. It must be installed before configure, which otherwise
        // refuses convolution with code 3.
        processor->convolution().setImpulseResponse({1.0f}, {1.0f});
        SmartVoiceSettings settings = bareChain();
        settings.convolutionEnabled = true;
        settings.space = space;
        settings.reverbPreDelayMs = 10.0f;
        settings.reverbWidth = 0.0f; // mono wet
        QVERIFY(processor->configure(settings));
        QCOMPARE(processor->preDelayFrames(), 480);
        // The pre-delay is not part of the latency, as the dry signal does not pass through it; it
        // is counted in the tail instead, which comes to 1 + 480 + 128 + 2400 = 3009 frames.
        QCOMPARE(processor->latencyFrames(), 128u);
        QCOMPARE(processor->tailFrames(), std::uint32_t(1 + 480 + 128 + kRate / 20));
        // The wet path passes both the engine and the pre-delay, so its first sample arrives after
        // 608 frames; the dry one arrives after 128.
        const int delay = space > 0.0f ? 128 + 480 : 128;
        for (long long n = 0; n < 2000; ++n) {
            float left = voiceSample(n), right = 0.0f;
            processor->processFrame(left, right);
            const float source = n >= delay ? voiceSample(n - delay) : 0.0f;
            // Width 0 puts the mean of both channels on each side. The right input is silent, so
            // both outputs carry half of the left. The dry signal stays on the left at full level.
            QVERIFY(std::fabs(left - (space > 0.0f ? source / 2.0f : source)) < 1e-5f);
            QVERIFY(std::fabs(right - (space > 0.0f ? source / 2.0f : 0.0f)) < 1e-5f);
        }
    }

    // A damping at or above 0.45 × rate is no filter; pre-delays round to whole frames.
    auto processor = ProVoiceProcessor::create(44100);
    SmartVoiceSettings settings = bareChain();
    // The border is 0.45 × 44100 = 19845 Hz: 24000 lies above it and gives the identity filter,
    // 8000 below it gives a real one. Convolution is off here, so both values are derived even
    // when the wet path is unused.
    settings.reverbDampingHz = 24000.0f;
    settings.reverbPreDelayMs = 0.5f;
    QVERIFY(processor->configure(settings));
    QVERIFY(processor->dampingFilter().coefficients == kIdentityBiquad);
    // 0.5 ms at 44100 Hz is 22.05 frames.
    QCOMPARE(processor->preDelayFrames(), 22);
    settings.reverbDampingHz = 8000.0f;
    QVERIFY(processor->configure(settings));
    QVERIFY(processor->dampingFilter().coefficients != kIdentityBiquad);
}

// With a model runner attached, denoise adds its latency; a reset while it runs faults.
void TestProVoiceProcessor::denoisePath()
{
    auto processor = ProVoiceProcessor::create(kRate);
    // The runner has to be attached before configure, which refuses denoise with code 2 when there
    // is none.
    processor->attachDenoiseRunner(DenoiseModelRunner::create(nullptr, nullptr, copyIntoNoise, nullptr));
    SmartVoiceSettings settings = bareChain();
    settings.denoiseEnabled = true;
    QVERIFY(processor->configure(settings));
    QCOMPARE(processor->latencyFrames(), kProcessorDenoiseLatency);
    processor->reset();
    QVERIFY(!processor->faulted()); // not running yet
    float left = 0.1f, right = 0.1f;
    processor->processFrame(left, right);
    QCOMPARE(left, 0.0f); // inside the runner's delay
    QVERIFY(!processor->faulted());
    // Same call as before the frame, but the processor is running now, and with denoise on it ends
    // in a permanent fault with the code a bad sample gives.
    processor->reset();
    QVERIFY(processor->faulted());
    QCOMPARE(processor->errorCode(), 4);
}

} // namespace test_pro_voice_processor

// Supplies a main that creates no application object. The include after it is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(test_pro_voice_processor::TestProVoiceProcessor)
#include "test_pro_voice_processor.moc"
