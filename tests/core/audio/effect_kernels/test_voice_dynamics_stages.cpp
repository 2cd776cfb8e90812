/*
 * Checks the gate and compressor stages of the voice module against reductions computed by hand
 * from threshold, ratio, knee and range. Most tests feed a steady level until the envelope
 * settles, clear the statistics and read the largest reduction over a short further stretch. One
 * more frame then shows that the samples really received that gain. Timing behaviour such as hold
 * and hysteresis is followed as a trace with one value per millisecond. The two settings helpers
 * use hard knees and short attacks so that the expected figures stay simple.
 */
#include "core/audio/effect_kernels/voice_module/voice_dynamics_stages.h"
#include "core/audio/effect_kernels/voice_module/voice_module.h"

#include "voice_module_test_support.h"

#include <QTest>

#include <cmath>

namespace test_voice_dynamics_stages {

using namespace zolv::audio;
using namespace effects_test;
using zolv::session::VoiceChainSettings;

namespace {

// Converts an amplitude level, not a power: -20 dB gives 0.1 and -40 dB gives 0.01.
float fromDb(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

// Steady reduction readout (dB) after `seconds` of a constant level on both channels.
float settledReductionDb(VoiceModule& module, float level, double seconds = 0.5)
{
    // A constant level has no ripple, so the envelope comes to rest on the level itself and the
    // reduction can be compared with the static curve.
    const auto frames = std::size_t(seconds * kRate);
    process(module, Interleaved(2 * frames, level));
    // Clearing after the settling time keeps attack and release transients out of the maximum; the
    // 480 frames that follow are 10 ms.
    module.resetStatistics();
    process(module, Interleaved(2 * 480, level));
    return module.statistics().maxReductionDb;
}

// The reduction readout of the frame after each block of `frames`, as a function of time.
std::vector<float> reductionTrace(VoiceModule& module, const Interleaved& signal, std::size_t stepFrames)
{
    std::vector<float> trace;
    Interleaved buffer = signal;
    // A remainder shorter than one step is left out, so each entry covers the same length of time.
    for (std::size_t start = 0; start + stepFrames <= buffer.size() / 2; start += stepFrames) {
        // The statistic is a running maximum, so without a reset before every step the trace could
        // never fall again.
        module.resetStatistics();
        processStereoFrames(module, buffer.data() + 2 * start, stepFrames);
        trace.push_back(module.statistics().maxReductionDb);
    }
    return trace;
}

// Below -30 dB the gate takes (3 - 1) dB off per dB under the threshold, up to 40 dB. With 6 dB of
// hysteresis an open gate starts to close only under -36 dB, after the 100 ms hold.
VoiceChainSettings hardGate()
{
    VoiceChainSettings settings;
    settings.gateThresholdDb = -30.0f;
    settings.gateRatio = 3.0f;
    settings.gateRangeDb = 40.0f;
    settings.gateKneeDb = 0.0f;
    settings.gateAttackMs = 0.1f;
    settings.gateReleaseMs = 10.0f;
    settings.gateHoldMs = 100.0f;
    settings.gateHysteresisDb = 6.0f;
    return settings;
}

// Ratio 4 with a hard knee removes 1 - 1/4 = 0.75 dB for each dB above -20 dB.
VoiceChainSettings hardCompressor()
{
    VoiceChainSettings settings;
    settings.thresholdDb = -20.0f;
    settings.ratio = 4.0f;
    settings.kneeDb = 0.0f;
    settings.attackMs = 0.1f;
    settings.releaseMs = 50.0f;
    return settings;
}

} // namespace

class TestVoiceDynamicsStages : public QObject {
    Q_OBJECT

private slots:
    void gateExpandsBelowThreshold_data();
    void gateExpandsBelowThreshold();
    void gateHoldsThenHonoursHysteresis();
    void gateSidechainFilters();
    void compressorReduction_data();
    void compressorReduction();
    void compressorAutoMakeupHalvesFullScaleReduction_data();
    void compressorAutoMakeupHalvesFullScaleReduction();
    void compressorMixAndRatioOnePassUnchanged();
    void compressorRmsUsesTheLouderChannel();
};

void TestVoiceDynamicsStages::gateExpandsBelowThreshold_data()
{
    QTest::addColumn<float>("belowDb");
    QTest::addColumn<float>("rangeDb");
    QTest::addColumn<float>("expectedDb");
    // 10 dB under at ratio 3 gives (3 - 1) x 10 = 20 dB. In the next row 2 x 30 = 60 dB is cut to
    // the 40 dB range.
    QTest::newRow("10 dB below, ratio 3") << 10.0f << 40.0f << 20.0f;
    QTest::newRow("30 dB below, capped by range") << 30.0f << 40.0f << 40.0f;
    QTest::newRow("range 0 never attenuates") << 20.0f << 0.0f << 0.0f;
    // A negative value puts the level above the threshold: -30 + 5 = -25 dB.
    QTest::newRow("above threshold") << -5.0f << 40.0f << 0.0f;
}

void TestVoiceDynamicsStages::gateExpandsBelowThreshold()
{
    QFETCH(float, belowDb);
    QFETCH(float, rangeDb);
    QFETCH(float, expectedDb);
    VoiceChainSettings settings = hardGate();
    settings.gateRangeDb = rangeDb;
    VoiceModuleHandle module = makeVoiceModule(VoiceModuleGate, settings);
    // For the first row this is -40 dB, an amplitude of 0.01.
    const float level = fromDb(-30.0f - belowDb);
    const float reduction = settledReductionDb(*module, level);
    QVERIFY2(std::fabs(reduction - expectedDb) < 0.05f, qPrintable(QString::number(reduction)));

    // The readout is the gain applied.
    float left = level, right = level;
    module->processFrame(left, right);
    // The applied gain in dB is negative and the expected reduction positive, so their sum should
    // be near zero.
    QVERIFY(std::fabs(20.0f * std::log10(left / level) + expectedDb) < 0.05f);
    if (rangeDb == 0.0f)
        QCOMPARE(left, level);
}

void TestVoiceDynamicsStages::gateHoldsThenHonoursHysteresis()
{
    VoiceModuleHandle module = makeVoiceModule(VoiceModuleGate, hardGate());
    // Loud, then just under the threshold (within the hysteresis), then well under it.
    const std::size_t step = 48; // 1 ms
    Interleaved signal;
    const auto append = [&](float db, double seconds) {
        // The factor of the square root of 2 makes `db` the RMS level, so peaks stand 3 dB higher:
        // the -45 dB part peaks at -42 dB. At 1 kHz one 48-frame step holds a full period, so
        // every trace entry sees the peaks.
        const Interleaved part = sine(std::size_t(seconds * kRate), 1000.0, fromDb(db) * std::sqrt(2.0f));
        signal.insert(signal.end(), part.begin(), part.end());
    };
    // The parts end at 300, 800 and 1300 ms, and the trace index is the time in milliseconds.
    append(-10.0f, 0.3);
    append(-33.0f, 0.5);
    append(-45.0f, 0.5);
    const std::vector<float> trace = reductionTrace(*module, signal, step);

    // Opening from silence takes the attack time; afterwards the loud part passes untouched.
    for (std::size_t ms = 10; ms < 300; ++ms)
        QVERIFY2(trace[ms] < 0.01f, qPrintable(QString("%1 ms: %2").arg(ms).arg(trace[ms])));
    // Under the threshold but within the hysteresis: held open however long it lasts.
    for (std::size_t ms = 300; ms < 800; ++ms)
        QVERIFY2(trace[ms] < 0.01f, qPrintable(QString("%1 ms: %2").arg(ms).arg(trace[ms])));
    // Below threshold minus hysteresis: the gate closes once the hold, reloaded while the
    // envelope was above the threshold, has run out. The -33 dB part never reloaded it.
    QVERIFY(trace[830] > 10.0f);
    // The settled value would be 2 x 12 = 24 dB; the limit of 20 leaves room for envelope ripple.
    QVERIFY(trace[1290] > 20.0f); // peaks at -42 dB: 12 dB under, ratio 3

    // With the drop straight from loud to quiet, the hold keeps the gate open for 100 ms.
    module->reset();
    // The module was reset above, so this shorter signal starts from a fresh gate and not from the
    // closed one at the end of the first trace.
    signal.clear();
    append(-10.0f, 0.3);
    append(-45.0f, 0.4);
    const std::vector<float> held = reductionTrace(*module, signal, step);
    for (std::size_t ms = 300; ms < 400; ++ms)
        QVERIFY2(held[ms] < 0.01f, qPrintable(QString("%1 ms: %2").arg(ms).arg(held[ms])));
    // 200 ms after the drop, the 100 ms hold is over and the 10 ms release has had ten time
    // constants to act.
    QVERIFY(held[500] > 10.0f);
}

void TestVoiceDynamicsStages::gateSidechainFilters()
{
    VoiceChainSettings settings = hardGate();
    // 21600 Hz is 0.45 x 48000. At this setting the low-pass coefficient must be exactly 1, and
    // the untouched high-pass setting must give 0.
    settings.gateSidechainLPHz = 21600.0f;
    VoiceModuleHandle module = makeVoiceModule(VoiceModuleGate, settings);
    const auto& gate = stageOf<VoiceGateStage>(*module).gate();
    QCOMPARE(gate.lpCoeff, 1.0f);
    QCOMPARE(gate.hpCoeff, 0.0f);

    // A 100 Hz tone above the threshold opens the gate, unless a 1 kHz side-chain high-pass
    // hides it from the detector.
    const Interleaved tone = sine(kRate / 2, 100.0, fromDb(-20.0f));
    VoiceModuleHandle open = makeVoiceModule(VoiceModuleGate, settings);
    process(*open, tone);
    open->resetStatistics();
    // Half a second holds 50 whole periods of 100 Hz, so this extra period of 480 frames joins on
    // without a jump that might disturb the detector.
    process(*open, sine(480, 100.0, fromDb(-20.0f)));
    QVERIFY(open->statistics().maxReductionDb < 0.01f);

    // The tone peaks at -20 dB, 10 dB over the threshold, so the filter has to take more than that
    // off the detector signal to keep the gate from opening.
    settings.gateSidechainHPHz = 1000.0f;
    VoiceModuleHandle filtered = makeVoiceModule(VoiceModuleGate, settings);
    process(*filtered, tone);
    filtered->resetStatistics();
    process(*filtered, sine(480, 100.0, fromDb(-20.0f)));
    QVERIFY(filtered->statistics().maxReductionDb > 10.0f);
}

void TestVoiceDynamicsStages::compressorReduction_data()
{
    QTest::addColumn<float>("kneeDb");
    QTest::addColumn<float>("overDb");
    QTest::addColumn<float>("expectedDb");
    // 12 dB over at ratio 4 leaves 3 dB over, so 9 dB are removed.
    QTest::newRow("hard knee, 12 dB over, ratio 4") << 0.0f << 12.0f << 9.0f;
    QTest::newRow("hard knee, below") << 0.0f << -1.0f << 0.0f;
    // Inside the knee the curve is quadratic: 0.75 x (0 + 3)^2 / (2 x 6) = 0.5625 dB.
    QTest::newRow("soft knee 6, at threshold") << 6.0f << 0.0f << 0.5625f;
    // 3 dB under is the lower end of a 6 dB knee, where the curve must meet zero without a step.
    // From 3 dB over, the hard-knee line applies again, hence 9 dB in the last row.
    QTest::newRow("soft knee 6, 3 dB under") << 6.0f << -3.0f << 0.0f;
    QTest::newRow("soft knee 6, 12 dB over") << 6.0f << 12.0f << 9.0f;
}

void TestVoiceDynamicsStages::compressorReduction()
{
    QFETCH(float, kneeDb);
    QFETCH(float, overDb);
    QFETCH(float, expectedDb);
    VoiceChainSettings settings = hardCompressor();
    settings.kneeDb = kneeDb;
    VoiceModuleHandle module = makeVoiceModule(VoiceModuleCompressor, settings);
    const float level = fromDb(-20.0f + overDb);
    const float reduction = settledReductionDb(*module, level);
    QVERIFY2(std::fabs(reduction - expectedDb) < 0.01f, qPrintable(QString::number(reduction)));
    // Both channels carry the same level, so the settled envelope does not move during this extra
    // frame.
    float left = level, right = level;
    module->processFrame(left, right);
    QVERIFY(std::fabs(20.0f * std::log10(left / level) + expectedDb) < 0.01f);
}

void TestVoiceDynamicsStages::compressorAutoMakeupHalvesFullScaleReduction_data()
{
    // At full scale the input is 18 dB over the -18 dB threshold, and ratio 3 removes 2/3 of that,
    // 12 dB. Half of it, 6 dB, is the automatic makeup, a factor of 1.995 that multiplies the
    // manual gain.
    QTest::addColumn<float>("makeupGain");
    QTest::addColumn<int>("autoMakeup");
    QTest::addColumn<float>("expected");
    QTest::newRow("auto, makeup 1") << 1.0f << 1 << 1.9952623f; // 10^(0.5 x 12 / 20)
    QTest::newRow("auto, makeup 2") << 2.0f << 1 << 3.9905246f;
    QTest::newRow("off") << 2.0f << 0 << 2.0f;
    // The automatic makeup is enabled by the value 1 alone, so 2 leaves just the manual gain.
    QTest::newRow("flag 2 is not 1") << 2.0f << 2 << 2.0f;
}

void TestVoiceDynamicsStages::compressorAutoMakeupHalvesFullScaleReduction()
{
    QFETCH(float, makeupGain);
    QFETCH(int, autoMakeup);
    QFETCH(float, expected);
    VoiceChainSettings settings;
    settings.thresholdDb = -18.0f;
    settings.ratio = 3.0f;
    settings.kneeDb = 0.0f;
    settings.makeupGain = makeupGain;
    VoiceModuleOptions options;
    options.compressorAutoMakeup = std::uint8_t(autoMakeup);
    VoiceModuleHandle module = makeVoiceModule(VoiceModuleCompressor, settings, options);
    QVERIFY(std::fabs(module->makeupGain() - expected) < 1e-5f);

    // Quiet input (no reduction) comes out louder by exactly the makeup.
    float left = 0.01f, right = -0.01f;
    // 0.01 is -40 dB, well under the threshold. This is the module's very first frame, so a new
    // module must start with its full makeup and not glide up to it.
    module->processFrame(left, right);
    QVERIFY(std::fabs(left / 0.01f - expected) < 1e-5f);

    // The makeup glides when an update changes it.
    options.compressorAutoMakeup = 0;
    settings.makeupGain = 1.0f;
    module->update(settings, options);
    // The readout gives the new target at once, while the gain applied to the samples is still on
    // its way, as the next frame shows.
    QCOMPARE(module->makeupGain(), 1.0f);
    left = 0.01f;
    right = 0.01f;
    module->processFrame(left, right);
    if (expected != 1.0f)
        QVERIFY(left / 0.01f > 1.0001f);
    // 9600 frames are 0.2 s, enough for the glide to end within the 0.0001 tolerance checked
    // below.
    process(*module, Interleaved(2 * 9600, 0.01f));
    left = 0.01f;
    module->processFrame(left, right);
    QVERIFY(std::fabs(left / 0.01f - 1.0f) < 1e-4f);
}

void TestVoiceDynamicsStages::compressorMixAndRatioOnePassUnchanged()
{
    const Interleaved signal = voiceLike(kRate);
    for (const char* what : {"mix 0", "ratio 1", "switched off"}) {
        VoiceChainSettings settings = hardCompressor();
        // A low threshold and a makeup of 4 would change the signal clearly, so identical output
        // shows that the makeup is skipped as well when the mix is 0 or the stage is off.
        settings.thresholdDb = -50.0f;
        settings.makeupGain = 4.0f;
        // Wrapping the pointer in a QByteArray compares the text and not the address. The ratio
        // case also sets the makeup back to 1, so that the ratio alone is tested there.
        if (QByteArray(what) == "mix 0")
            settings.compressorMix = 0.0f;
        else if (QByteArray(what) == "ratio 1")
            settings.ratio = 1.0f, settings.makeupGain = 1.0f;
        else
            settings.compressor = false;
        VoiceModuleHandle module = makeVoiceModule(VoiceModuleCompressor, settings);
        QVERIFY2(bitIdentical(process(*module, signal), signal), what);
        QCOMPARE(module->statistics().maxReductionDb, 0.0f);
    }

    // Half mix: half of the linear gain change.
    VoiceChainSettings half = hardCompressor();
    half.compressorMix = 0.5f;
    VoiceModuleHandle module = makeVoiceModule(VoiceModuleCompressor, half);
    const float level = fromDb(-8.0f); // 9 dB reduction at full mix
    process(*module, Interleaved(2 * kRate / 2, level));
    float left = level, right = level;
    module->processFrame(left, right);
    const float full = fromDb(-9.0f);
    // The blend is linear in gain, not in dB: -9 dB is 0.355, so half mix gives 1 - 0.645 / 2 =
    // 0.677, about -3.4 dB and not -4.5 dB.
    QVERIFY(std::fabs(left / level - (1.0f + (full - 1.0f) * 0.5f)) < 1e-3f);
}

void TestVoiceDynamicsStages::compressorRmsUsesTheLouderChannel()
{
    // Sine left, cosine right, same amplitude: each channel's mean square is A^2 / 2, while the
    // square of the larger magnitude averages far higher. RMS detection takes the louder
    // channel's mean square.
    VoiceChainSettings settings = hardCompressor();
    // Selects RMS detection; the other compressor tests leave the detector at its default.
    settings.compressorDetector = 1;
    settings.compressorRmsMs = 100.0f;
    settings.attackMs = 20.0f;
    settings.releaseMs = 20.0f;
    VoiceModuleHandle module = makeVoiceModule(VoiceModuleCompressor, settings);
    const double amplitude = fromDb(-2.0f);
    Interleaved signal(2 * kRate);
    for (std::size_t n = 0; n < std::size_t(kRate); ++n) {
        const double phase = 2.0 * std::numbers::pi * 1000.0 * n / kRate;
        signal[2 * n] = float(amplitude * std::sin(phase));
        signal[2 * n + 1] = float(amplitude * std::cos(phase));
    }
    Interleaved out = signal;
    // The output is processed in two calls on one buffer; the module's state carries over, and the
    // reset between them limits the maximum to the last 0.1 s.
    processStereoFrames(*module, out.data(), kRate - 4800);
    module->resetStatistics();
    processStereoFrames(*module, out.data() + 2 * (kRate - 4800), 4800);
    const float over = 20.0f * std::log10(float(amplitude / std::sqrt(2.0))) + 20.0f; // 14.99 dB
    // 0.75 x 14.99 = 11.24 dB. Averaging the larger of the two squares would give 0.818 A^2 in
    // place of 0.5 A^2 and about 12.9 dB, well outside the 0.1 dB tolerance.
    const float expected = 0.75f * over;
    QVERIFY2(std::fabs(module->statistics().maxReductionDb - expected) < 0.1f,
             qPrintable(QString("%1 vs %2").arg(module->statistics().maxReductionDb).arg(expected)));
}

} // namespace test_voice_dynamics_stages

QTEST_APPLESS_MAIN(test_voice_dynamics_stages::TestVoiceDynamicsStages)
#include "test_voice_dynamics_stages.moc"
