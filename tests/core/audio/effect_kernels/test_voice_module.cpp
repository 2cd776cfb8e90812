/*
 * Drives each voice module stage through its owning handle, from creation to destruction, and
 * compares settings, output samples and statistics with values worked out by hand or with a second
 * module. The data-driven tests pair rows of given and expected values with one test body. Signals
 * are interleaved stereo, so frame n lies at samples 2n and 2n + 1. A module carries signal state
 * and statistics from one call to the next, so several tests depend on the order of processing,
 * updating, resetting and reading.
 */
#include "core/audio/effect_kernels/voice_module/voice_module.h"
#include "core/audio/effect_kernels/voice_module/voice_module_normalisation.h"

#include "voice_module_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace test_voice_module {

using namespace zolv::audio;
using namespace effects_test;
using zolv::session::VoiceChainSettings;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Settings under which every stage changes a speech-like signal clearly.
VoiceChainSettings activeSettings()
{
    // Fields not set here keep their defaults. With the threshold at -40 dB and a ratio of 8, a
    // level of -16 dB is 24 dB over and is turned down by 24 x (1 - 1/8) = 21 dB once past the
    // knee, far above the 1 dB that the switch-off test asks for.
    VoiceChainSettings settings;
    settings.gateThresholdDb = -12.0f;
    settings.gateRangeDb = 40.0f;
    settings.thresholdDb = -40.0f;
    settings.ratio = 8.0f;
    settings.deessThresholdDb = -50.0f;
    settings.deessAmount = 1.0f;
    settings.deessMode = 1;
    settings.eqDb = {12.0f, 12.0f, 12.0f, 12.0f, 12.0f, 12.0f};
    settings.reverbMix = 0.8f;
    return settings;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the slot
// of the same name without that ending. The QFETCH names and types must match the columns added
// there.
class TestVoiceModule : public QObject {
    Q_OBJECT

private slots:
    void creationChecksRateThenType_data();
    void creationChecksRateThenType();
    void samplesAreSanitised_data();
    void samplesAreSanitised();
    void statisticsCountPeaksRmsAndReduction();
    void narrowerGateLimitsAfterNormalisation_data();
    void narrowerGateLimitsAfterNormalisation();
    void optionsAreNormalised_data();
    void optionsAreNormalised();
    void switchedOffStagesFadeToPassThrough_data();
    void switchedOffStagesFadeToPassThrough();
    void tailFollowsTheStage();
    void updateKeepsSignalStateResetDoesNot();
};

// The rates sit on both sides of the accepted range: 8000 and 96000 pass, while 7999 and 96001 are
// refused. An empty error means that creation must succeed. The last row is wrong in both values
// and expects the rate message, which fixes the order of the two checks.
void TestVoiceModule::creationChecksRateThenType_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("rate");
    QTest::addColumn<QString>("error");
    QTest::newRow("8000 Hz") << 0 << 8000 << QString();
    QTest::newRow("96000 Hz reverb") << 4 << 96000 << QString();
    QTest::newRow("7999 Hz") << 0 << 7999 << "voice module sample rate";
    QTest::newRow("96001 Hz") << 2 << 96001 << "voice module sample rate";
    QTest::newRow("type 5") << 5 << 48000 << "unsupported voice module";
    QTest::newRow("type -1") << -1 << 48000 << "unsupported voice module";
    QTest::newRow("bad rate before bad type") << 9 << 1000 << "voice module sample rate";
}

void TestVoiceModule::creationChecksRateThenType()
{
    QFETCH(int, type);
    QFETCH(int, rate);
    QFETCH(QString, error);

    // The handle is emptied first: whatever it held is gone, also on failure.
    VoiceModuleHandle handle = makeVoiceModule(VoiceModuleCompressor);
    // The handle has to hold a module here, or finding it empty after a failed creation would
    // prove nothing.
    QVERIFY(handle);
    try {
        createVoiceModule(handle, type, VoiceChainSettings{}, rate, VoiceModuleOptions{});
        // Reached only when nothing was thrown, so a row that expects an error fails here. The
        // reverse case, an exception in a row without an error, fails in the handler, where the
        // message is compared with an empty string.
        QVERIFY(error.isEmpty());
        QVERIFY(handle);
        QCOMPARE(int(handle->type()), type);
        QCOMPARE(handle->sampleRate(), rate);
        QCOMPARE(VoiceModule::latencyFrames(), 0);
    } catch (const std::invalid_argument& thrown) {
        QCOMPARE(QString(thrown.what()), error);
        QVERIFY(!handle);
    }
    destroyVoiceModule(handle);
    QVERIFY(!handle);
    destroyVoiceModule(handle); // an empty handle is fine
}

// Non-finite input counts as silence and is not clamped to the limit: +inf becomes 0, not 64.
// Finite input is clamped to the range -64 to 64, and values inside it stay as they are.
void TestVoiceModule::samplesAreSanitised_data()
{
    QTest::addColumn<float>("input");
    QTest::addColumn<float>("seen");
    QTest::newRow("NaN") << kNaN << 0.0f;
    QTest::newRow("+inf") << kInf << 0.0f;
    QTest::newRow("-inf") << -kInf << 0.0f;
    QTest::newRow("100") << 100.0f << 64.0f;
    QTest::newRow("-1e30") << -1e30f << -64.0f;
    QTest::newRow("0.5") << 0.5f << 0.5f;
}

void TestVoiceModule::samplesAreSanitised()
{
    QFETCH(float, input);
    QFETCH(float, seen);
    // An equaliser with every band off passes exactly what it sees.
    VoiceChainSettings settings;
    settings.eqBandEnabled = {false, false, false, false, false, false};
    for (std::int32_t type : {VoiceModuleEqualiser, VoiceModuleGate, VoiceModuleCompressor, VoiceModuleDeesser,
                              VoiceModuleReverb}) {
        // Only the equaliser gets the settings with its bands off, since its output is compared
        // with the sanitised input. The other stages run with strong settings, so their output is
        // only checked for being finite and within 64.
        VoiceModuleHandle module = makeVoiceModule(type, type == VoiceModuleEqualiser ? settings : activeSettings());
        // The right channel gets the opposite sign, so one row tests both ends of the range: 100
        // must give 64 on the left and -64 on the right.
        float left = input, right = -input;
        module->processFrame(left, right);
        QVERIFY(std::isfinite(left) && std::isfinite(right));
        QVERIFY(std::fabs(left) <= 64.0f && std::fabs(right) <= 64.0f);
        const VoiceModuleStatistics& statistics = module->statistics();
        // The statistics see the sample after sanitising. After a single frame the RMS equals the
        // peak, as sqrt(x * x / 1) is the magnitude of x: an input of 100 gives 64 for both.
        QCOMPARE(statistics.inputPeakLeft, std::fabs(seen));
        QCOMPARE(statistics.inputRmsRight, std::fabs(seen));
        if (type == VoiceModuleEqualiser) {
            QCOMPARE(left, seen);
            QCOMPARE(right, -seen);
        }
        // The stage keeps working afterwards.
        const Interleaved out = process(*module, voiceLike(4800));
        QVERIFY(allFinite(out));
        QVERIFY(largestMagnitude(out) < 8.0f);
    }
}

void TestVoiceModule::statisticsCountPeaksRmsAndReduction()
{
    VoiceChainSettings settings;
    settings.thresholdDb = -20.0f;
    settings.ratio = 4.0f;
    // Without a knee the reduction is simply the excess times 1 - 1/ratio, which the last check
    // relies on.
    settings.kneeDb = 0.0f;
    // The attack is very short against the 4800 frames, 100 ms at 48 kHz, so the reduction has
    // time to settle at its final value.
    settings.attackMs = 0.1f;
    VoiceModuleHandle module = makeVoiceModule(VoiceModuleCompressor, settings);

    // 0.5 left, 0.25 right, constant: 14 dB over the threshold by the louder channel.
    Interleaved signal(2 * 4800);
    for (std::size_t n = 0; n < 4800; ++n) {
        signal[2 * n] = 0.5f;
        signal[2 * n + 1] = 0.25f;
    }
    const Interleaved out = process(*module, signal);
    VoiceModuleStatistics s = module->statistics();
    QCOMPARE(s.inputPeakLeft, 0.5f);
    QCOMPARE(s.inputPeakRight, 0.25f);
    QVERIFY(std::fabs(s.inputRmsLeft - 0.5f) < 1e-6f);
    QVERIFY(std::fabs(s.inputRmsRight - 0.25f) < 1e-6f);
    // The output level is not constant, because the first frames pass before the compressor has
    // fully closed. The expected peak and RMS are therefore taken from the rendered samples, with
    // the squares summed in double to keep rounding well below the tolerance.
    double sum = 0.0;
    float peak = 0.0f;
    for (std::size_t n = 0; n < 4800; ++n) {
        sum += double(out[2 * n]) * out[2 * n];
        peak = std::max(peak, std::fabs(out[2 * n]));
    }
    QCOMPARE(s.outputPeakLeft, peak);
    QVERIFY(std::fabs(s.outputRmsLeft - std::sqrt(sum / 4800)) < 1e-6);
    // The level of 0.5 is -6.02 dB, so it lies 13.98 dB over the threshold of -20 dB. At ratio 4
    // three quarters of that is removed, about 10.48 dB. The quieter right channel does not lower
    // this figure.
    const float over = 20.0f * std::log10(0.5f) + 20.0f;
    QVERIFY2(std::fabs(s.maxReductionDb - 0.75f * over) < 0.01f, qPrintable(QString::number(s.maxReductionDb)));

    module->resetStatistics();
    s = module->statistics();
    QVERIFY(sameBytes(s, VoiceModuleStatistics{}));
}

// A finite value outside the gate's range moves to the nearest limit, while NaN takes the default
// of -55 dB. Ratios of 20 and 50 both end at 10, and releases of 2500 and 9000 both at 2000, so
// the result does not depend on how far out the value was.
void TestVoiceModule::narrowerGateLimitsAfterNormalisation_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<float>("given");
    QTest::addColumn<float>("kept");
    QTest::newRow("threshold -90 to -80") << "gateThresholdDb" << -90.0f << -80.0f;
    QTest::newRow("threshold NaN to default") << "gateThresholdDb" << kNaN << -55.0f;
    QTest::newRow("ratio 20 to 10") << "gateRatio" << 20.0f << 10.0f;
    QTest::newRow("ratio 50 to 10") << "gateRatio" << 50.0f << 10.0f;
    QTest::newRow("range 80 to 60") << "gateRangeDb" << 80.0f << 60.0f;
    QTest::newRow("attack 150 to 100") << "gateAttackMs" << 150.0f << 100.0f;
    QTest::newRow("hold 1500 to 500") << "gateHoldMs" << 1500.0f << 500.0f;
    QTest::newRow("release 2500 to 2000") << "gateReleaseMs" << 2500.0f << 2000.0f;
    QTest::newRow("release 9000 to 2000") << "gateReleaseMs" << 9000.0f << 2000.0f;
    QTest::newRow("release 5 to 10 (chain limit)") << "gateReleaseMs" << 5.0f << 10.0f;
}

void TestVoiceModule::narrowerGateLimitsAfterNormalisation()
{
    QFETCH(QString, field);
    QFETCH(float, given);
    QFETCH(float, kept);
    VoiceChainSettings settings;
    // The table names the field as text, and this pointer to member turns the name into the
    // setting to write and read. A name without a branch below keeps gateThresholdDb, so a row for
    // another field needs its own branch.
    float VoiceChainSettings::*member = &VoiceChainSettings::gateThresholdDb;
    if (field == "gateRatio")
        member = &VoiceChainSettings::gateRatio;
    else if (field == "gateRangeDb")
        member = &VoiceChainSettings::gateRangeDb;
    else if (field == "gateAttackMs")
        member = &VoiceChainSettings::gateAttackMs;
    else if (field == "gateHoldMs")
        member = &VoiceChainSettings::gateHoldMs;
    else if (field == "gateReleaseMs")
        member = &VoiceChainSettings::gateReleaseMs;
    settings.*member = given;

    VoiceModuleHandle module = makeVoiceModule(VoiceModuleGate, settings);
    QCOMPARE(module->settings().*member, kept);
    // An update applies the same limits.
    module->update(VoiceChainSettings{}, VoiceModuleOptions{});
    // The update to default settings just before replaces the value kept since creation, so this
    // check tests the limits applied by updateSettings itself.
    module->updateSettings(settings);
    QCOMPARE(module->settings().*member, kept);

    // The rest of the chain's normalisation happens as well (rate-dependent limits included).
    VoiceChainSettings wide;
    // The upper limit for a band's frequency follows the sample rate: 0.45 x 44100 = 19845 Hz. The
    // function changes the struct in place and needs no module.
    wide.eqHz[0] = 30000.0f;
    wide.denoise = true;
    normaliseVoiceModuleSettings(wide, 44100);
    QCOMPARE(wide.eqHz[0], 19845.0f);
    QVERIFY(!wide.denoise);
}

// The depth is kept within 0 to 2 ms and the rate within 0.05 to 2 Hz. An infinite rate goes to
// the default of 0.3 Hz, whereas a finite rate of 3 goes to the upper limit of 2.
void TestVoiceModule::optionsAreNormalised_data()
{
    QTest::addColumn<float>("depth");
    QTest::addColumn<float>("rate");
    QTest::addColumn<float>("keptDepth");
    QTest::addColumn<float>("keptRate");
    QTest::newRow("NaN rate to 0.3") << 1.0f << kNaN << 1.0f << 0.3f;
    QTest::newRow("depth 5 to 2") << 5.0f << 0.3f << 2.0f << 0.3f;
    QTest::newRow("NaN depth to 0") << kNaN << 1.0f << 0.0f << 1.0f;
    QTest::newRow("negative depth to 0") << -1.0f << 1.0f << 0.0f << 1.0f;
    QTest::newRow("rate 0.01 to 0.05") << 0.5f << 0.01f << 0.5f << 0.05f;
    QTest::newRow("rate inf to 0.3") << 0.5f << kInf << 0.5f << 0.3f;
    QTest::newRow("rate 3 to 2") << 0.5f << 3.0f << 0.5f << 2.0f;
}

void TestVoiceModule::optionsAreNormalised()
{
    QFETCH(float, depth);
    QFETCH(float, rate);
    QFETCH(float, keptDepth);
    QFETCH(float, keptRate);
    VoiceModuleOptions options;
    options.reverbModDepthMs = depth;
    options.reverbModRateHz = rate;
    options.deessDetectorGate = 7;
    VoiceModuleHandle module = makeVoiceModule(VoiceModuleReverb, {}, options);
    QCOMPARE(module->options().reverbModDepthMs, keptDepth);
    QCOMPARE(module->options().reverbModRateHz, keptRate);
    QCOMPARE(module->options().deessDetectorGate, std::uint8_t(7)); // flags stay as given

    // The default options: no modulation, 0.3 Hz, no auto makeup, relative de-essing, no gate.
    VoiceModuleHandle plain;
    createVoiceModuleDefault(plain, VoiceModuleDeesser, VoiceChainSettings{}, kRate);
    const VoiceModuleOptions& defaults = plain->options();
    QCOMPARE(defaults.reverbModDepthMs, 0.0f);
    QCOMPARE(defaults.reverbModRateHz, 0.3f);
    QCOMPARE(defaults.compressorAutoMakeup, std::uint8_t(0));
    QCOMPARE(defaults.deessRelative, std::uint8_t(1));
    QCOMPARE(defaults.deessDetectorGate, std::uint8_t(0));
}

// The reports column marks the stages that must show a gain reduction in the statistics while they
// work. The equaliser and the reverb are not asked for one.
void TestVoiceModule::switchedOffStagesFadeToPassThrough_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("reports");
    QTest::newRow("gate") << int(VoiceModuleGate) << true;
    QTest::newRow("equaliser") << int(VoiceModuleEqualiser) << false;
    QTest::newRow("compressor") << int(VoiceModuleCompressor) << true;
    QTest::newRow("de-esser") << int(VoiceModuleDeesser) << true;
    QTest::newRow("reverb") << int(VoiceModuleReverb) << false;
}

void TestVoiceModule::switchedOffStagesFadeToPassThrough()
{
    QFETCH(int, type);
    QFETCH(bool, reports);
    VoiceChainSettings settings = activeSettings();
    // The short reverb keeps its tail to 0 + 3 x 0.1 + 0.1 = 0.4 s, so it has run out well within
    // the second that is left for settling.
    settings.reverbSeconds = 0.1f;
    settings.preDelayMs = 0.0f;
    VoiceModuleHandle module = makeVoiceModule(type, settings);
    const Interleaved signal = voiceLike(kRate * 3);

    // The copy is processed in place, one second at a time: the first with the stage on, the
    // second while it fades out, the third for the comparison. Offsets count samples, so 2 * kRate
    // is the start of the second second.
    Interleaved out = signal;
    processStereoFrames(*module, out.data(), kRate);
    QVERIFY(!bitIdentical(out, signal)); // the stage was at work
    if (reports)
        QVERIFY(module->statistics().maxReductionDb > 1.0f);

    // Off: within a few tens of milliseconds (and the reverb's short tail) the signal passes.
    settings.enabled = false;
    module->updateSettings(settings);
    processStereoFrames(*module, out.data() + 2 * kRate, kRate);
    // The maximum reduction is held until it is reset. Without this call the last check would
    // still see the reduction from the time when the stage was on.
    module->resetStatistics();
    processStereoFrames(*module, out.data() + 4 * kRate, kRate);
    // The equaliser and the reverb must return the input exactly. The other stages may differ by
    // 1e-4, scaled by 1 + |x| so that the bound stays meaningful for samples near zero.
    const float tolerance = type == VoiceModuleEqualiser || type == VoiceModuleReverb ? 0.0f : 1e-4f;
    for (std::size_t i = 4 * kRate; i < out.size(); ++i)
        QVERIFY2(std::fabs(out[i] - signal[i]) <= tolerance * (1.0f + std::fabs(signal[i])),
                 qPrintable(QString("sample %1: %2 vs %3").arg(i).arg(out[i]).arg(signal[i])));
    QVERIFY(module->statistics().maxReductionDb < 0.001f);
}

void TestVoiceModule::tailFollowsTheStage()
{
    VoiceChainSettings settings;
    settings.preDelayMs = 12.0f;
    settings.reverbSeconds = 1.2f;
    // The tail is the pre-delay plus three reverb times plus 0.1 s: 0.012 + 3.6 + 0.1 = 3.712 s.
    // It is counted in frames, so it doubles at 96 kHz.
    QCOMPARE(makeVoiceModule(VoiceModuleReverb, settings)->tailFrames(), std::uint32_t(178176)); // ceil(48000 x 3.712)
    QCOMPARE(makeVoiceModule(VoiceModuleReverb, settings, {}, 96000)->tailFrames(), std::uint32_t(356352));

    // De-esser: the band's ringing, 14 Q / (pi f) seconds with Q from the bandwidth.
    settings.deessBandwidthOct = 2.0f;
    settings.deessHz = 6000.0f;
    // A bandwidth of N octaves gives Q = sqrt(2^N) / (2^N - 1), here 2 / 3. At 6000 Hz the tail is
    // then 23.8 frames, rounded up to 24.
    const double q = std::sqrt(4.0) / 3.0;
    QCOMPARE(makeVoiceModule(VoiceModuleDeesser, settings)->tailFrames(),
             std::uint32_t(std::ceil(kRate * 14.0 * q / (std::numbers::pi * 6000.0))));

    // Equaliser: the sharpest band rules.
    settings.eqQ[2] = 10.0f;
    settings.eqHz[2] = 100.0f;
    QCOMPARE(makeVoiceModule(VoiceModuleEqualiser, settings)->tailFrames(),
             std::uint32_t(std::ceil(kRate * 14.0 * 10.0 / (std::numbers::pi * 100.0))));

    QCOMPARE(makeVoiceModule(VoiceModuleGate, settings)->tailFrames(), std::uint32_t(0));
    QCOMPARE(makeVoiceModule(VoiceModuleCompressor, settings)->tailFrames(), std::uint32_t(0));

    // Only the de-esser has a band to listen to.
    VoiceModuleHandle compressor = makeVoiceModule(VoiceModuleCompressor, settings);
    // The compressor has to process signal first, or the zeros below could just be the state it
    // was created with.
    process(*compressor, voiceLike(1000));
    QCOMPARE(compressor->deesserBandSample()[0], 0.0f);
    QCOMPARE(compressor->deesserBandSample()[1], 0.0f);
    VoiceModuleHandle deesser = makeVoiceModule(VoiceModuleDeesser, settings);
    process(*deesser, noise(1000, 3, 0.5f));
    QVERIFY(deesser->deesserBandSample()[0] != 0.0f);
}

void TestVoiceModule::updateKeepsSignalStateResetDoesNot()
{
    // An update to the same settings changes nothing in the output; a reset restarts the stage.
    for (std::int32_t type = VoiceModuleGate; type <= VoiceModuleReverb; ++type) {
        VoiceModuleHandle updated = makeVoiceModule(type, activeSettings());
        VoiceModuleHandle untouched = makeVoiceModule(type, activeSettings());
        const Interleaved first = voiceLike(kRate / 2);
        process(*updated, first);
        process(*untouched, first);
        // Both modules have the same history at this point, and only one is updated. If the update
        // cleared an envelope, a filter or a delay line, the outputs for the next signal would
        // differ in at least some bits.
        updated->update(activeSettings(), VoiceModuleOptions{});
        const Interleaved second = noise(kRate / 4, 9, 0.3f);
        QVERIFY2(bitIdentical(process(*updated, second), process(*untouched, second)), qPrintable(QString::number(type)));

        // By now the module has processed both signals, so the reset has real state to clear
        // before it can match a new module bit for bit.
        updated->reset();
        VoiceModuleHandle fresh = makeVoiceModule(type, activeSettings());
        QVERIFY(bitIdentical(process(*updated, second), process(*fresh, second)));
    }
}

} // namespace test_voice_module

// The tests run without an application object. The moc file is included below because the class
// with Q_OBJECT is defined in this source file.
QTEST_APPLESS_MAIN(test_voice_module::TestVoiceModule)
#include "test_voice_module.moc"
