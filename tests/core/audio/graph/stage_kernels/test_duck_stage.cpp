/*
 * Drives the duck stage, which turns a trigger signal into one gain per frame, through its
 * built-in, soft-knee and library engines and compares gains and meters with values worked out by
 * hand. Most tests take the baseline settings, change the fields under study, create a stage and
 * then feed it either single frames or blocks of at most 1024 frames. The stage carries its gain,
 * hold and voice decision from call to call, so the order of the feeds inside a test is part of
 * the test. No stage is shared between tests, so the tests do not depend on one another.
 */
#include "core/audio/graph/stage_kernels/duck/duck_stage.h"
#include "core/session/graph/graph_spec.h"

#include "fixtures/allocation_counter.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace test_duck_stage {

using namespace zolv::audio;
using namespace zolv::testing;

} // namespace test_duck_stage

// Lets a settings value travel through a QVariant as a test data column. The macro specialises a
// Qt template, so it has to stand at global scope, which is why the test namespace is closed
// before it and reopened after it, and it must precede the first use of the type in a column.
Q_DECLARE_METATYPE(zolv::audio::DuckSettings)

namespace test_duck_stage {

namespace {

constexpr int kRate = 48000;
// Lies outside the 0 to 1 range of a probability, so the stage reads it as a frame without voice
// information.
constexpr float kNoVoice = -1.0f;

// The tests' own numbering, not a value the stage knows: duckSettings() splits it into the mode
// and the library flag. Data tables store it as int and cast it back.
enum Engine { BuiltIn = 0, SoftKnee = 1, Library = 2 };

// Baseline for nearly every test, whose numbers rest on it. The -30 dB threshold is an amplitude
// of about 0.0316, so the usual trigger level of 0.5 lies some 24 dB above it, and full ducking of
// -12 dB is a gain of about 0.251, which is why many checks ask for a gain below 0.3.
DuckSettings duckSettings(Engine engine = BuiltIn)
{
    DuckSettings settings;
    settings.enabled = 1;
    settings.thresholdDb = -30.0f;
    settings.attenuationDb = -12.0f;
    settings.attackMs = 5.0f;
    settings.holdMs = 200.0f;
    settings.releaseMs = 100.0f;
    settings.hysteresisDb = 3.0f;
    // The built-in and library engines both run with mode 0; the flag on the next line tells them
    // apart.
    settings.mode = engine == SoftKnee ? 1 : 0;
    settings.useLibraryCompressor = engine == Library ? 1 : 0;
    return settings;
}

// Aborts the whole run when creation fails, so callers use the stage without a null check. The
// code starts at -1, so a creation that never wrote it would count as a failure too.
std::unique_ptr<DuckStage> created(const DuckSettings &settings, int rate = kRate)
{
    std::int32_t result = -1;
    auto stage = DuckStage::create(settings, rate, &result);
    if (result != 0)
        qFatal("duck stage creation failed with code %d", result);
    return stage;
}

// `frames` frames of one constant trigger level (both channels) through the built-in engine; the last gain.
float feed(DuckStage &stage, int frames, float level, float voice = kNoVoice, bool quiet = false)
{
    float gain = 1.0f;
    // Successive calls continue one signal, because the stage keeps its state between them.
    // Callers use that to settle a gain with a long feed and then step on with feeds of a single
    // frame.
    for (int i = 0; i < frames; ++i)
        gain = stage.processFrame(level, level, quiet, voice);
    return gain;
}

// A trigger channel: silence, a 300 Hz burst of amplitude 0.5, silence (interleaved stereo).
std::vector<float> burstTrigger(int before, int burst, int after)
{
    // Everything starts as silence and just the burst is written over it. The sine starts at phase
    // zero, so the burst sets in without a jump, and one period is 160 frames.
    std::vector<float> frames(2 * std::size_t(before + burst + after), 0.0f);
    for (int i = 0; i < burst; ++i) {
        const float value = 0.5f * float(std::sin(2.0 * std::numbers::pi * 300.0 * i / kRate));
        frames[2 * std::size_t(before + i)] = value;
        frames[2 * std::size_t(before + i) + 1] = value;
    }
    return frames;
}

// The engine column of a data table: every engine, or the two that run whole blocks differently.
void addEngineRows(bool withSoftKnee = true)
{
    // The column holds an int, as the enumeration is not registered as a meta type.
    QTest::addColumn<int>("engine");
    QTest::newRow("built-in") << int(BuiltIn);
    if (withSoftKnee)
        QTest::newRow("soft knee") << int(SoftKnee);
    QTest::newRow("library") << int(Library);
}

double db(double gain)
{
    return 20.0 * std::log10(gain);
}

} // namespace

// Qt Test runs the private slots as tests; a slot whose name ends in _data fills the table for the
// slot of the same name, which then runs once per row. A new test therefore needs its declaration
// here, and a data slot must match its test's name exactly.
class TestDuckStage : public QObject {
    Q_OBJECT

private slots:
    void createChecksRateAndSettings_data();
    void createChecksRateAndSettings();
    void configureReplacesThenClamps();
    void softKneeHoldRoundsHalfAwayFromZero_data();
    void softKneeHoldRoundsHalfAwayFromZero();
    void zeroAttenuationNeverDucks_data();
    void zeroAttenuationNeverDucks();
    void hysteresisDecidesWhenTheTriggerEnds_data();
    void hysteresisDecidesWhenTheTriggerEnds();
    void voiceDecisionHasHysteresis();
    void onlyVoiceWithoutProbabilityNeverTriggers();
    void quietFramesRelease_data();
    void quietFramesRelease();
    void modeChangeClearsHolds();
    void softKneeCurve_data();
    void softKneeCurve();
    void processBlockRefusals_data();
    void processBlockRefusals();
    void musicDropsUnderVoiceBurst_data();
    void musicDropsUnderVoiceBurst();
    void resetMatchesFreshStage_data();
    void resetMatchesFreshStage();
    void settingsOfMix();
    void processingAllocatesNothing();
};

void TestDuckStage::createChecksRateAndSettings_data()
{
    // The codes the rows expect are 0 for success, 1 for a rate outside 8000 to 96000, 2 for a
    // refused setting and 3 for a rate the library engine does not take, such as 22050, which the
    // built-in engine accepts.
    QTest::addColumn<DuckSettings>("settings");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("code");

    const DuckSettings good = duckSettings();
    QTest::newRow("defaults at 48000") << good << 48000 << 0;
    QTest::newRow("rate 7999") << good << 7999 << 1;
    QTest::newRow("rate 96001") << good << 96001 << 1;
    QTest::newRow("built-in at 22050") << good << 22050 << 0;
    QTest::newRow("library at 22050") << duckSettings(Library) << 22050 << 3;
    QTest::newRow("library at 44100") << duckSettings(Library) << 44100 << 0;
    // A bad rate is reported before bad settings.
    DuckSettings settings = good;
    settings.holdMs = -0.5f;
    QTest::newRow("hold -0.5 ms") << settings << 48000 << 2;
    QTest::newRow("rate checked first") << settings << 7999 << 1;
    // Starting again from the good settings keeps one bad field per row, so a code of 2 can be
    // traced to that field.
    settings = good;
    settings.thresholdDb = std::numeric_limits<float>::quiet_NaN();
    QTest::newRow("NaN threshold") << settings << 48000 << 2;
    settings = good;
    settings.attenuationDb = -30.5f;
    QTest::newRow("attenuation below -30") << settings << 48000 << 2;
    settings = good;
    settings.attackMs = std::numeric_limits<float>::infinity();
    QTest::newRow("infinite attack") << settings << 48000 << 2;
    settings = good;
    settings.releaseMs = 19.0f;
    QTest::newRow("release below 20") << settings << 48000 << 2;
    settings = good;
    settings.sidechainHPHz = 1001.0f;
    QTest::newRow("high-pass above 1000") << settings << 48000 << 2;
    settings = good;
    settings.detector = 2;
    QTest::newRow("detector 2") << settings << 48000 << 2;
    settings = good;
    settings.mode = 2;
    QTest::newRow("mode 2") << settings << 48000 << 2;
}

void TestDuckStage::createChecksRateAndSettings()
{
    QFETCH(DuckSettings, settings);
    QFETCH(int, rate);
    QFETCH(int, code);

    // Neither success nor any expected code, so a create() that leaves the code unwritten fails in
    // every row.
    std::int32_t result = -1;
    const auto stage = DuckStage::create(settings, rate, &result);
    QCOMPARE(result, code);
    QCOMPARE(stage != nullptr, code == 0);
    if (stage) {
        QCOMPARE(stage->usesLibrary(), settings.useLibraryCompressor == 1);
        QCOMPARE(stage->currentGain(), 1.0);
    }
    // The code argument may be left out; the same inputs must then succeed or fail just as before.
    QCOMPARE(DuckStage::create(settings, rate) != nullptr, code == 0);
}

void TestDuckStage::configureReplacesThenClamps()
{
    // Where create() refuses bad settings, configure() repairs them: values that are not finite
    // are replaced by a default, finite ones are clamped to the range. An attack of 500 ms becomes
    // 200 and a release of 1 ms becomes 20.
    const auto stage = created(duckSettings());
    DuckSettings settings = duckSettings();
    settings.thresholdDb = std::numeric_limits<float>::quiet_NaN();
    // Tells replacing from clamping: a clamp would end at the lower limit of -30 dB, but the
    // expected result is the default of -10.4576 dB.
    settings.attenuationDb = -std::numeric_limits<float>::infinity();
    settings.attackMs = 500.0f;
    settings.holdMs = std::numeric_limits<float>::infinity();
    settings.releaseMs = 1.0f;
    settings.hysteresisDb = -3.0f;
    settings.sidechainHPHz = std::numeric_limits<float>::quiet_NaN();
    settings.detector = 7;
    settings.mode = 1;
    stage->configure(settings);
    const DuckSettings &applied = stage->settings();
    QCOMPARE(applied.thresholdDb, -32.0412f);
    QCOMPARE(applied.attenuationDb, -10.4576f);
    QCOMPARE(applied.attackMs, 200.0f);
    QCOMPARE(applied.holdMs, 200.0f);
    QCOMPARE(applied.releaseMs, 20.0f);
    QCOMPARE(applied.hysteresisDb, 0.0f);
    QCOMPARE(applied.sidechainHPHz, 0.0f);
    QCOMPARE(applied.detector, 0u);
    QCOMPARE(applied.mode, 1u);
    // An unknown mode falls back to 0, not to the mode in force, which was 1 after the first call.
    // The valid detector 1 in the same settings is kept.
    settings.mode = 9;
    settings.detector = 1;
    stage->configure(settings);
    QCOMPARE(stage->settings().mode, 0u);
    QCOMPARE(stage->settings().detector, 1u);
}

void TestDuckStage::softKneeHoldRoundsHalfAwayFromZero_data()
{
    // The hold times are sixteenths, exact in binary, so the products land on the halves. Rounding
    // halves to even would give 0 and 2 frames for the first and third row instead of 1 and 3.
    QTest::addColumn<float>("holdMs");
    QTest::addColumn<int>("holdFrames");
    // 8000 Hz × hold × 0.001: 0.5 and 2.5 frames round up, as 1.5 does.
    QTest::newRow("0.5 frames") << 0.0625f << 1;
    QTest::newRow("1.5 frames") << 0.1875f << 2;
    QTest::newRow("2.5 frames") << 0.3125f << 3;
    QTest::newRow("no hold") << 0.0f << 0;
}

void TestDuckStage::softKneeHoldRoundsHalfAwayFromZero()
{
    QFETCH(float, holdMs);
    QFETCH(int, holdFrames);

    DuckSettings settings = duckSettings(SoftKnee);
    settings.holdMs = holdMs;
    // At 8000 Hz the 5 ms attack is 40 frames, so the 400 frames below last ten attack times and
    // the gain has settled before the hold is measured.
    const auto stage = created(settings, 8000);
    const float ducked = feed(*stage, 400, 0.5f);
    QVERIFY(ducked < 0.5f);
    // Once the trigger is gone the gain stays for the hold, then rises.
    float gain = feed(*stage, 1, 0.0f);
    // Counts the silent frames whose gain is exactly the ducked one. With a hold of one frame the
    // first silent frame matches and makes the count 1, and the next one rises and ends the loop.
    // The limit of 10 ends the loop if the gain never moves.
    int held = 0;
    while (gain == ducked && held < 10) {
        ++held;
        gain = feed(*stage, 1, 0.0f);
    }
    QCOMPARE(held, holdFrames);
    QVERIFY(gain > ducked);
}

void TestDuckStage::zeroAttenuationNeverDucks_data()
{
    addEngineRows();
}

void TestDuckStage::zeroAttenuationNeverDucks()
{
    QFETCH(int, engine);
    DuckSettings settings = duckSettings(Engine(engine));
    settings.attenuationDb = 0.0f;
    const auto stage = created(settings);
    const std::vector<float> trigger = burstTrigger(0, 1024, 0);
    // Filled with a value no gain takes, so a frame the stage leaves unwritten fails the
    // comparison with 1.
    std::vector<float> gains(1024, -1.0f);
    for (int block = 0; block < 4; ++block) {
        stage->beginBlock();
        QVERIFY(stage->processBlock(trigger.data(), nullptr, false, gains.data(), 1024));
        for (const float gain : gains)
            QCOMPARE(gain, 1.0f);
    }
    QCOMPARE(stage->meters().reductionDb, 0.0f);
}

void TestDuckStage::hysteresisDecidesWhenTheTriggerEnds_data()
{
    QTest::addColumn<float>("hysteresisDb");
    QTest::addColumn<bool>("heldAtSevenTenths");
    QTest::newRow("0 dB: ends below the threshold") << 0.0f << false;
    QTest::newRow("6 dB: ends below half the threshold") << 6.0f << true;
}

void TestDuckStage::hysteresisDecidesWhenTheTriggerEnds()
{
    QFETCH(float, hysteresisDb);
    QFETCH(bool, heldAtSevenTenths);

    DuckSettings settings = duckSettings();
    // Without a hold the trigger ends as soon as the level allows, so the hysteresis alone decides
    // the outcome.
    settings.holdMs = 0.0f;
    settings.hysteresisDb = hysteresisDb;
    const auto stage = created(settings);
    // Must match the threshold in duckSettings(), as the levels below are multiples of it.
    const float threshold = std::pow(10.0f, -30.0f / 20.0f);
    const auto triggered = [&stage] { return stage->meters().triggered == 1; };

    feed(*stage, 2000, 2.0f * threshold);
    QVERIFY(triggered());
    const float ducked = float(stage->currentGain());
    QVERIFY(std::fabs(db(ducked) + 12.0) < 0.1);

    // 0.7 of the threshold is about 3.1 dB below it: under the end point with 0 dB of hysteresis,
    // but above it with 6 dB, where the trigger ends near half the threshold. The limit of 0.3
    // separates a held gain of 0.25 from one released for 2000 frames, which has climbed to
    // roughly 0.5.
    const float gain = feed(*stage, 2000, 0.7f * threshold);
    QCOMPARE(triggered(), heldAtSevenTenths);
    QCOMPARE(gain < 0.3f, heldAtSevenTenths);
    // About 6.9 dB below the threshold, which is past the end point in both rows.
    feed(*stage, 2000, 0.45f * threshold);
    QVERIFY(!triggered());
}

void TestDuckStage::voiceDecisionHasHysteresis()
{
    DuckSettings settings = duckSettings();
    settings.onlyVoice = 1;
    settings.holdMs = 0.0f;
    const auto stage = created(settings);
    const float loud = 0.5f;
    const auto triggered = [&stage] { return stage->meters().triggered == 1; };

    // The voice decision switches on at 0.6, stays on down to and including 0.4 and switches off
    // below that. So 0.5 cannot start it, 0.4 keeps it, 0.39 ends it, and 0.59 does not bring it
    // back.
    feed(*stage, 100, loud, 0.5f);
    QVERIFY(!triggered()); // no voice decided yet
    feed(*stage, 100, loud, 0.6f);
    QVERIFY(triggered());
    QCOMPARE(stage->meters().voiceAvailable, std::uint8_t(1));
    QCOMPARE(stage->meters().voiceProbability, 0.6f);
    feed(*stage, 100, loud, 0.4f);
    QVERIFY(triggered()); // 0.4 keeps the decision
    // One frame is enough because the hold is zero; with a hold the trigger would outlast the
    // voice decision.
    feed(*stage, 1, loud, 0.39f);
    QVERIFY(!triggered());
    feed(*stage, 100, loud, 0.59f);
    QVERIFY(!triggered());
    feed(*stage, 1, loud, 0.9f);
    QVERIFY(triggered());
}

void TestDuckStage::onlyVoiceWithoutProbabilityNeverTriggers()
{
    DuckSettings settings = duckSettings();
    settings.onlyVoice = 1;
    // 2000 ms are 96000 frames, far more than the test feeds, so a trigger that ends here cannot
    // have run out of hold.
    settings.holdMs = 2000.0f;
    const auto stage = created(settings);
    // Negative, above 1 and NaN all mean that no probability is available; none may be taken for a
    // very sure voice.
    for (const float missing : {kNoVoice, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
        QCOMPARE(feed(*stage, 500, 0.5f, missing), 1.0f);
        QCOMPARE(stage->meters().triggered, std::uint8_t(0));
        QCOMPARE(stage->meters().voiceAvailable, std::uint8_t(0));
    }
    // A trigger held for two seconds ends at the first frame without voice information.
    feed(*stage, 500, 0.5f, 0.9f);
    QCOMPARE(stage->meters().triggered, std::uint8_t(1));
    feed(*stage, 1, 0.5f, kNoVoice);
    QCOMPARE(stage->meters().triggered, std::uint8_t(0));
    // The trigger flag alone does not show that the gain moves, so the release is checked as well.
    const double before = stage->currentGain();
    feed(*stage, 100, 0.0f, kNoVoice);
    QVERIFY(stage->currentGain() > before);
}

void TestDuckStage::quietFramesRelease_data()
{
    QTest::addColumn<int>("engine");
    QTest::addColumn<int>("heldFrames");
    // 50 ms of hold at 48000 Hz.
    QTest::newRow("built-in: after the hold") << int(BuiltIn) << 2400;
    QTest::newRow("soft knee: at once") << int(SoftKnee) << 0;
}

void TestDuckStage::quietFramesRelease()
{
    QFETCH(int, engine);
    QFETCH(int, heldFrames);

    DuckSettings settings = duckSettings(Engine(engine));
    settings.holdMs = 50.0f;
    const auto stage = created(settings);
    // 100 ms are twenty attack times. The loop below compares gains for equality, so the gain must
    // have stopped moving before the hold is counted.
    const float ducked = feed(*stage, 4800, 0.5f);
    QVERIFY(ducked < 0.3f);
    int held = 0;
    // The level stays at 0.5 while the quiet flag is set, so it is the flag that ends the trigger
    // and not the signal.
    float gain = feed(*stage, 1, 0.5f, kNoVoice, true);
    while (gain == ducked && held < 5000) {
        ++held;
        gain = feed(*stage, 1, 0.5f, kNoVoice, true);
    }
    QVERIFY2(std::abs(held - heldFrames) <= 1, qPrintable(QString::number(held)));
    // Then it follows the release coefficient toward 1.
    const float release = 1.0f - std::exp(-1.0f / (kRate * 0.1f));
    const float next = feed(*stage, 1, 0.5f, kNoVoice, true);
    // Each released frame covers a fixed share of the distance to 1. With 4800 frames of release
    // the share is about 0.000208, so from a gain of 0.251 the step is about 0.000156, well above
    // the tolerance.
    QVERIFY(std::fabs((next - gain) - (1.0f - gain) * release) < 1e-6f);
}

void TestDuckStage::modeChangeClearsHolds()
{
    DuckSettings settings = duckSettings();
    settings.holdMs = 2000.0f;
    const auto stage = created(settings);
    feed(*stage, 4800, 0.5f);
    // Other fields change: the gain and the held trigger carry on.
    const double gain = stage->currentGain();
    settings.attackMs = 50.0f;
    stage->configure(settings);
    QCOMPARE(stage->currentGain(), gain);
    feed(*stage, 10, 0.0f);
    // Ten silent frames are a small part of the 96000 frames of hold, so the trigger survives only
    // if configure() left the hold alone.
    QCOMPARE(stage->meters().triggered, std::uint8_t(1));

    // A new mode: holds and trigger cleared, the gain releases right away.
    const double held = stage->currentGain();
    settings.mode = 1;
    stage->configure(settings);
    // The configure() call itself must not move the gain, which would be heard as a jump; the
    // release starts with the next frame.
    QCOMPARE(stage->currentGain(), held);
    const float next = feed(*stage, 1, 0.0f);
    QCOMPARE(stage->meters().triggered, std::uint8_t(0));
    QVERIFY(next > held);

    // The soft knee's own hold: ducked, then quiet frames hold the gain; a change of mode and back
    // clears that hold too, and the gain releases at once.
    feed(*stage, 4800, 0.5f);
    const float ducked = feed(*stage, 10, 0.0f);
    QCOMPARE(feed(*stage, 1, 0.0f), ducked);
    QCOMPARE(stage->meters().triggered, std::uint8_t(1));
    // No frame is processed between the two calls, so the detour through mode 0 alone must clear
    // the hold. Configuring mode 1 again directly would not count as a change.
    settings.mode = 0;
    stage->configure(settings);
    settings.mode = 1;
    stage->configure(settings);
    QVERIFY(feed(*stage, 1, 0.0f) > ducked);
    QCOMPARE(stage->meters().triggered, std::uint8_t(0));
}

void TestDuckStage::softKneeCurve_data()
{
    QTest::addColumn<double>("overDb");
    // Below the knee, across it (6 dB wide, centred on the threshold), above it on the 0.75 slope,
    // and past the attenuation's limit of 12 dB.
    for (const double over : {-6.0, -3.0, -2.0, -1.0, 0.0, 1.0, 2.0, 2.9, 3.0, 6.0, 10.0, 20.0})
        QTest::newRow(qPrintable(QStringLiteral("%1 dB over").arg(over))) << over;
}

void TestDuckStage::softKneeCurve()
{
    QFETCH(double, overDb);
    const DuckSettings settings = duckSettings(SoftKnee);
    const auto stage = created(settings);
    // The level is set relative to the threshold: 6 dB over gives -24 dB, an amplitude of about
    // 0.063.
    const float level = static_cast<float>(std::pow(10.0, (settings.thresholdDb + overDb) / 20.0));
    // A second of a steady level: the gain settles on the curve's target.
    const float gain = feed(*stage, kRate, level);

    // Recomputes the curve apart from the stage. Both branches meet at 3 dB over, where the knee
    // gives 0.75 × 36 / 12 = 2.25 dB and the slope 0.75 × 3 = 2.25 dB. On the threshold itself the
    // reduction is already 0.5625 dB.
    double reductionDb = 0.0;
    if (overDb >= 3.0)
        reductionDb = 0.75 * overDb;
    else if (overDb > -3.0)
        reductionDb = 0.75 * (overDb + 3.0) * (overDb + 3.0) / 12.0;
    // The setting is negative and the reduction positive, hence the sign. At 20 dB over the slope
    // would give 15 dB and the limit cuts it to 12, while 10 dB over stays at 7.5.
    reductionDb = std::min(reductionDb, double(-settings.attenuationDb));
    const double expected = std::pow(10.0, -reductionDb / 20.0);
    QVERIFY2(std::fabs(gain - expected) < 1e-4, qPrintable(QStringLiteral("%1 against %2").arg(gain).arg(expected)));
    // In this mode the trigger flag follows the reduction and not the threshold: 2 dB below the
    // threshold there is already 0.0625 dB of reduction, so the flag is set.
    QCOMPARE(stage->meters().triggered, std::uint8_t(reductionDb > 0.0 ? 1 : 0));
}

void TestDuckStage::processBlockRefusals_data()
{
    addEngineRows(false);
}

void TestDuckStage::processBlockRefusals()
{
    QFETCH(int, engine);
    const auto stage = created(duckSettings(Engine(engine)));
    const std::vector<float> trigger = burstTrigger(0, 1025, 0);
    // The marker shows that a refused call writes nothing. 1025 frames are one more than a block
    // may hold.
    std::vector<float> gains(1025, -7.0f);
    QVERIFY(!stage->processBlock(trigger.data(), nullptr, false, gains.data(), 1025));
    QVERIFY(!stage->processBlock(trigger.data(), nullptr, false, nullptr, 16));
    for (const float gain : gains)
        QCOMPARE(gain, -7.0f);
    // An empty block: nothing to do on the built-in engine, refused by the library.
    QCOMPARE(stage->processBlock(trigger.data(), nullptr, false, gains.data(), 0), engine != Library);
    // No frames and no probabilities: silence without voice information.
    QVERIFY(stage->processBlock(nullptr, nullptr, false, gains.data(), 1024));
    // Checks the last frame to show that the largest block is filled to its end.
    QCOMPARE(gains[1023], 1.0f);
}

void TestDuckStage::musicDropsUnderVoiceBurst_data()
{
    QTest::addColumn<int>("engine");
    QTest::addColumn<int>("detector");
    QTest::newRow("built-in, peak") << int(BuiltIn) << 0;
    QTest::newRow("built-in, RMS") << int(BuiltIn) << 1;
    QTest::newRow("soft knee") << int(SoftKnee) << 0;
    QTest::newRow("library, peak") << int(Library) << 0;
    QTest::newRow("library, RMS") << int(Library) << 1;
}

void TestDuckStage::musicDropsUnderVoiceBurst()
{
    QFETCH(int, engine);
    QFETCH(int, detector);

    // 0.5 s of silence, a 1 s voice burst, 1.5 s of silence; 200 ms hold, 100 ms release.
    DuckSettings settings = duckSettings(Engine(engine));
    settings.detector = std::uint32_t(detector);
    const auto stage = created(settings);
    const int before = kRate / 2, burst = kRate, after = 3 * kRate / 2;
    const std::vector<float> trigger = burstTrigger(before, burst, after);
    const int frames = before + burst + after;
    std::vector<float> gains(frames);
    std::vector<DuckMeters> meters;
    // The 144000 frames make 140 full blocks and a last one of 640. Meters are stored after every
    // block, so an entry's index is its start frame divided by 1024.
    for (int start = 0; start < frames; start += 1024) {
        const int count = std::min(1024, frames - start);
        stage->beginBlock();
        QVERIFY(stage->processBlock(trigger.data() + 2 * start, nullptr, false, gains.data() + start, count));
        meters.push_back(stage->meters());
    }

    // A music tone at 0.3 (eight periods per window), multiplied by the gains: its level in 20 ms windows.
    const auto musicDb = [&gains](int at) {
        // A window is 960 frames and the tone's period 120, so it holds whole periods and the
        // unducked tone measures 0 dB. The sum is a power, hence the factor 10 against 20 for the
        // amplitude.
        double sum = 0.0;
        for (int i = at; i < at + kRate / 50; ++i) {
            const double music = 0.3 * std::sin(2.0 * std::numbers::pi * 400.0 * i / kRate) * gains[i];
            sum += music * music;
        }
        return 10.0 * std::log10(sum / (kRate / 50)) - 20.0 * std::log10(0.3 / std::sqrt(2.0));
    };
    QVERIFY(std::fabs(musicDb(before - kRate / 10)) < 0.01);
    // The second window starts 25 ms before the burst ends and is 20 ms long, so it still lies
    // inside the burst.
    for (const int at : {before + burst / 2, before + burst - kRate / 40})
        QVERIFY2(std::fabs(musicDb(at) + 12.0) < 1.0, qPrintable(QString::number(musicDb(at))));
    // Still down within the hold, back once the hold and the release are over.
    QVERIFY(musicDb(before + burst + kRate / 20) < -10.0);
    // This window starts 60000 frames after the burst. Taking off the 9600 frames of hold leaves
    // more than ten release times of 4800 frames.
    QVERIFY2(std::fabs(musicDb(frames - kRate / 4)) < 1.0, qPrintable(QString::number(musicDb(frames - kRate / 4))));

    // The meters of a block inside the burst.
    const DuckMeters &inside = meters[(before + burst / 2) / 1024];
    // Both channels carry the same burst, so checking the peak on the left and the RMS on the
    // right covers both. A sine of amplitude 0.5 has an RMS of about 0.354.
    QVERIFY(std::fabs(inside.sidechainPeakL - 0.5f) < 0.01f);
    QVERIFY(std::fabs(inside.sidechainRmsR - 0.5f / std::sqrt(2.0f)) < 0.01f);
    QVERIFY(std::fabs(inside.reductionDb - 12.0f) < 1.0f);
    QCOMPARE(inside.triggered, std::uint8_t(1));
    QCOMPARE(inside.voiceAvailable, std::uint8_t(0));
    // The expected value is the burst's peak level of about -6.02 dB in both library rows, with
    // the RMS detector too.
    if (engine == Library)
        QVERIFY(std::fabs(inside.detectorDb - db(0.5)) < 0.1);
    const DuckMeters &silent = meters.front();
    QCOMPARE(silent.triggered, std::uint8_t(0));
    QCOMPARE(silent.sidechainRmsL, 0.0f);
}

void TestDuckStage::resetMatchesFreshStage_data()
{
    addEngineRows();
}

void TestDuckStage::resetMatchesFreshStage()
{
    QFETCH(int, engine);
    DuckSettings settings = duckSettings(Engine(engine));
    // Switches on the side-chain high-pass, so that its filter memory is also among the state
    // reset() has to clear.
    settings.sidechainHPHz = 100.0f;
    const auto used = created(settings);
    const auto fresh = created(settings);
    const std::vector<float> trigger = burstTrigger(1000, 6000, 5000);
    std::vector<float> gains(1024);
    // Runs 11 full blocks and leaves out the last 736 frames. The burst ends at frame 7000, so the
    // run stops within the 200 ms hold and reset() meets a stage that is still ducked.
    for (int start = 0; start + 1024 <= 12000; start += 1024)
        QVERIFY(used->processBlock(trigger.data() + 2 * start, nullptr, false, gains.data(), 1024));
    QVERIFY(used->currentGain() < 1.0);
    used->reset();
    QCOMPARE(used->currentGain(), 1.0);
    QCOMPARE(used->meters().triggered, std::uint8_t(0));
    QCOMPARE(used->sidechainDisplay()[0], 0.0f);

    std::vector<float> expected(1024);
    for (int start = 0; start + 1024 <= 12000; start += 1024) {
        QVERIFY(used->processBlock(trigger.data() + 2 * start, nullptr, false, gains.data(), 1024));
        QVERIFY(fresh->processBlock(trigger.data() + 2 * start, nullptr, false, expected.data(), 1024));
        // The vectors are compared without tolerance: any state left over from the first run,
        // however small, would show here.
        QCOMPARE(gains, expected);
        QCOMPARE(used->sidechainDisplay(), fresh->sidechainDisplay());
    }
}

void TestDuckStage::settingsOfMix()
{
    zolv::session::GraphMix mix;
    mix.duckEnabled = true;
    mix.duckOnlyVoice = true;
    // The numeric levels and times all differ, so two of them swapped in the conversion would fail
    // a comparison.
    mix.duckThresholdDb = -20.0f;
    mix.duckAttenuationDb = -6.0f;
    mix.duckAttackMs = 30.0f;
    mix.duckHoldMs = 100.0f;
    mix.duckReleaseMs = 500.0f;
    mix.duckHysteresisDb = 4.0f;
    mix.duckSidechainHPHz = 120.0f;
    mix.duckDetector = 1;
    mix.duckMode = 1;
    mix.lspDynamics = true;
    const DuckSettings settings = duckSettingsOfMix(mix);
    QCOMPARE(settings.enabled, std::uint8_t(1));
    QCOMPARE(settings.onlyVoice, std::uint8_t(1));
    QCOMPARE(settings.useLibraryCompressor, std::uint8_t(1));
    QCOMPARE(settings.thresholdDb, -20.0f);
    QCOMPARE(settings.attenuationDb, -6.0f);
    QCOMPARE(settings.attackMs, 30.0f);
    QCOMPARE(settings.holdMs, 100.0f);
    QCOMPARE(settings.releaseMs, 500.0f);
    QCOMPARE(settings.hysteresisDb, 4.0f);
    QCOMPARE(settings.sidechainHPHz, 120.0f);
    QCOMPARE(settings.detector, 1u);
    QCOMPARE(settings.mode, 1u);
    QVERIFY(sameDuckSettings(settings, duckSettingsOfMix(mix)));
    // A change of 1 ms in one field must already make the settings count as different.
    mix.duckHoldMs = 101.0f;
    QVERIFY(!sameDuckSettings(settings, duckSettingsOfMix(mix)));
}

void TestDuckStage::processingAllocatesNothing()
{
    const auto builtIn = created(duckSettings());
    const auto library = created(duckSettings(Library));
    // 500 + 3000 + 596 frames are the four blocks of 1024 processed below. The stages and buffers
    // are built before the counted call, since building them allocates.
    const std::vector<float> trigger = burstTrigger(500, 3000, 596);
    const std::vector<float> voice(1024, 0.8f);
    std::vector<float> gains(1024);
    DuckSettings changed = duckSettings();
    changed.mode = 1;
    const auto [allocations, frees] = countHeapCalls([&] {
        for (int start = 0; start < 4096; start += 1024) {
            for (DuckStage *stage : {builtIn.get(), library.get()}) {
                stage->beginBlock();
                stage->processBlock(trigger.data() + 2 * start, voice.data(), false, gains.data(), 1024);
                stage->meters();
            }
            builtIn->processFrame(0.1f, 0.1f, false, 0.7f);
            builtIn->sidechainDisplay();
        }
        // The changed mode takes the path that clears the holds, so that path is covered by the
        // count as well.
        builtIn->configure(changed);
        library->configure(duckSettings(Library));
        builtIn->reset();
        library->reset();
    });
    QCOMPARE(allocations, std::size_t(0));
    // Frees are counted separately, because releasing memory obtained before the measurement would
    // not show up as an allocation.
    QCOMPARE(frees, std::size_t(0));
}

} // namespace test_duck_stage

// Runs the tests without an application object, so none of them may rely on an event loop. The moc
// include that follows is needed because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(test_duck_stage::TestDuckStage)
#include "test_duck_stage.moc"
