/*
 * Exercises one effect stage on its own, without building a graph: its tail length, what a reset
 * restores, how frames and voice changer transitions run through it, and how calls into a module
 * are guarded. The table-driven tests pass closures through Qt Test columns; each run builds a
 * fresh stage, lets the closure attach processors or change the entry, then compares the result
 * with the row. Tests share no stage or processor, so their order does not matter. The last test
 * runs reset, frame processing and the guarded module call under an allocation counter, with
 * everything built beforehand.
 */
#include "core/audio/graph/stages/effect_stage.h"
#include "core/audio/graph/stages/module_guard.h"
#include "core/session/modules/prepared_plugin_worker.h"

#include "fixtures/allocation_counter.h"
#include "fixtures/fake_module.h"
#include "graph_test_support.h"

#include <QTest>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace test_effect_stage_operations {

using namespace zolv::session;
using namespace zolv::session::graph;
using zolv::modules::ModuleBlock;
using zolv::modules::ModuleFormat;
using zolv::testing::FakeModule;
using zolv::graphtest::FakePlugin;
using StageSetup = std::function<void(EffectStage &)>;

} // namespace test_effect_stage_operations

// QFETCH and addColumn need these types registered. The macro specialises a Qt template, so it has
// to stand at global scope, which is why the namespace is closed before it and reopened after it.
Q_DECLARE_METATYPE(test_effect_stage_operations::StageSetup)
Q_DECLARE_METATYPE(test_effect_stage_operations::ModuleFormat)
Q_DECLARE_METATYPE(std::vector<test_effect_stage_operations::ParameterEvent>)

namespace test_effect_stage_operations {

namespace {

// Several expected numbers hold only at this rate, among them the 24000 frame equaliser tail and
// the 384 frame crossfade. Change them together.
constexpr int kRate = 48000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Starts from a default stage and fills in only the identity, kind, bypass flag, rate and
// crossfade length. No processor is attached; a test or its setup closure does that afterwards.
EffectStage stageOf(EffectKind kind, bool bypassed = false)
{
    EffectStage stage;
    stage.entry.idHash = 1;
    stage.entry.kind = kind;
    stage.entry.bypassed = bypassed;
    stage.sampleRate = kRate;
    // 48000 / 125 = 384 frames, which is 8 ms. changerTransitionTiming() builds its frame counts
    // on this value.
    stage.crossfadeFrames = kRate / 125;
    return stage;
}

// Returns a closure instead of a stage, so a table row can hold it. The arguments are captured by
// value because the closure runs long after this call has returned, and the plug-in is created
// inside it, so each stage gets its own instance. The closure replaces whatever kind stageOf() was
// given.
StageSetup withPlugin(std::uint64_t tail, std::int32_t entryTail = 0, bool attach = true)
{
    return [=](EffectStage &stage) {
        stage.entry.kind = EffectKind::Vst3;
        // Set even when an instance is attached. The row with an instance tail of 1000 and an
        // entry tail of 0 expects 1000, so the instance takes precedence and this value counts
        // only without one.
        stage.entry.tailFrames = entryTail;
        if (attach) {
            auto plugin = std::make_shared<FakePlugin>();
            plugin->tail = tail;
            stage.entry.pluginReference = plugin;
        }
    };
}

// Module counterpart of withPlugin(). The null argument means no pointer to the fake is wanted;
// rows that need the fake reach it through the stage's module reference.
StageSetup withModule(std::uint32_t latency, std::uint32_t tail = 0, bool infinite = false)
{
    return [=](EffectStage &stage) {
        stage.entry.kind = EffectKind::Module;
        stage.entry.moduleReference = zolv::testing::fakeModuleInstance(nullptr, latency);
        stage.entry.moduleReference->timing.tailFrames = tail;
        stage.entry.moduleReference->timing.infiniteTail = infinite;
    };
}

VoiceChangerSettings changerSettings(float outputDb)
{
    VoiceChangerSettings settings;
    settings.outputDb = outputDb;
    return settings;
}

// Depends on the frame number alone, so a test can feed exactly the same signal to a stage and to
// its reference processors. The peak is 0.5.
float sineSample(int frame)
{
    return 0.5f * std::sin(2.0 * M_PI * 440.0 * frame / kRate);
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name. A renamed test therefore needs its _data slot renamed too, or it
// loses its rows.
class TestEffectStageOperations : public QObject
{
    Q_OBJECT

private slots:
    void tails_data();
    void tails();
    void resetReturnsToRest_data();
    void resetReturnsToRest();
    void resetClearsLinesAndInstances();
    void moduleGuard_data();
    void moduleGuard();
    void changerTransitionTiming();
    void framesGoThroughTheFirstKernel();
    void realTimeOperationsAllocateNothing();
};

void TestEffectStageOperations::tails_data()
{
    QTest::addColumn<StageSetup>("setup");
    QTest::addColumn<int>("tail");

    // Only the processor is attached here; the kind stays Gain, as tails() set it. The row
    // therefore expects the tail to follow from the processor that is present, not from the kind.
    QTest::newRow("soft clip") << StageSetup([](EffectStage &s) { s.softClip = zolv::audio::SoftClipProcessor::create(kRate); })
                               << 128;
    QTest::newRow("plug-in instance") << withPlugin(1000) << 1000;
    // The plug-in reports a 64-bit tail, the stage a 32-bit one. 5000000000 must stop at
    // 2147483647; plain truncation to 32 bits would give 705032704, a believable but wrong length.
    QTest::newRow("plug-in tail limited") << withPlugin(5000000000ULL) << std::numeric_limits<std::int32_t>::max();
    // With no instance to ask, the tail stored in the entry is used, here 321.
    QTest::newRow("plug-in without instance") << withPlugin(0, 321, false) << 321;
    QTest::newRow("module") << withModule(0, 5000) << 5000;
    // The infinite flag outranks the frame count: 5000 is set as well, yet 0 is expected.
    QTest::newRow("module with infinite tail") << withModule(0, 5000, true) << 0;
    QTest::newRow("module without instance")
        << StageSetup([](EffectStage &s) { s.entry.kind = EffectKind::Module; }) << 0;
    // The expected value is read from a second processor created the same way, so the row checks
    // that the stage passes the tail on and does not fix a number that belongs to the processor.
    auto transform = zolv::audio::VoiceTransform::create(kRate);
    QTest::newRow("voice transform") << StageSetup([](EffectStage &s) {
        s.transform = zolv::audio::VoiceTransform::create(kRate);
    }) << transform->tailFrames();
    // Both the stage's changer and the one supplying the expected tail get these settings; they
    // must stay identical for the comparison to mean anything.
    VoiceChangerSettings shifted;
    shifted.semitones = 4.0f;
    QTest::newRow("voice changer") << StageSetup([shifted](EffectStage &s) {
        s.voiceChanger = zolv::audio::VoiceChanger::create(kRate, shifted);
    }) << zolv::audio::VoiceChanger::create(kRate, shifted)->tailFrames();
    QTest::newRow("denoise") << StageSetup([](EffectStage &s) {
        s.denoiser = zolv::audio::DenoiseProcessor::create({}, kRate);
    }) << zolv::audio::DenoiseProcessor::create({}, kRate)->tailFrames();
    // 24000 frames are half a second at 48000 Hz.
    QTest::newRow("adaptive equaliser at 48000 Hz") << StageSetup([](EffectStage &s) {
        s.adaptiveEq = zolv::audio::AdaptiveEqProcessor::create(kRate);
    }) << 24000;
    QTest::newRow("stereo") << StageSetup([](EffectStage &s) { s.stereo = zolv::audio::StereoProcessor::create(kRate); })
                            << 0;
    QTest::newRow("gain") << StageSetup([](EffectStage &) {}) << 0;
}

void TestEffectStageOperations::tails()
{
    QFETCH(StageSetup, setup);
    QFETCH(int, tail);
    EffectStage stage = stageOf(EffectKind::Gain);
    setup(stage);
    QCOMPARE(stage.tailFrames(), tail);
}

void TestEffectStageOperations::resetReturnsToRest_data()
{
    // The first column prepares the stage, the others give its state after the reset. Values must
    // be streamed in this order and with the exact type, since Qt Test checks it at run time: 0.6
    // instead of 0.6f would stop the test.
    QTest::addColumn<StageSetup>("setup");
    QTest::addColumn<float>("wetLevel");
    QTest::addColumn<float>("wetTarget");
    QTest::addColumn<bool>("stageSkip");
    QTest::addColumn<bool>("moduleSkip");
    QTest::addColumn<bool>("parked");
    QTest::addColumn<float>("restartFade");

    // Every stage starts with wet 0.6 / 0.7 and restart fade 0.5 before the reset.
    QTest::newRow("plug-in") << withPlugin(0) << 0.0f << 0.7f << false << false << false << 0.5f;
    // A module keeps its wet level through a reset, whereas the plug-in in the row above has to
    // start again from 0.
    QTest::newRow("audible module") << withModule(0) << 0.6f << 0.7f << false << false << false << 0.5f;
    // Sleeping takes three conditions together: bypassed, no latency and no active pair. Only then
    // do level and target both drop to 0 and moduleSkip go up. The next two rows each break one
    // condition and expect the levels untouched.
    QTest::newRow("bypassed module without latency sleeps") << StageSetup([](EffectStage &s) {
        withModule(0)(s);
        s.entry.bypassed = true;
    }) << 0.0f << 0.0f << false << true << false << 0.5f;
    QTest::newRow("bypassed module with latency") << StageSetup([](EffectStage &s) {
        withModule(64)(s);
        s.entry.bypassed = true;
    }) << 0.6f << 0.7f << false << false << false << 0.5f;
    QTest::newRow("bypassed module with an active pair") << StageSetup([](EffectStage &s) {
        withModule(0)(s);
        s.entry.bypassed = true;
        s.pairedEntryId = 9;
    }) << 0.6f << 0.7f << false << false << false << 0.5f;
    // A bypassed stereo stage is skipped through stageSkip, not moduleSkip, and only the level
    // falls to 0; the target keeps its 0.7.
    QTest::newRow("bypassed stereo sleeps") << StageSetup([](EffectStage &s) {
        s.stereo = zolv::audio::StereoProcessor::create(kRate);
        s.entry.bypassed = true;
    }) << 0.0f << 0.7f << true << false << false << 0.5f;
    QTest::newRow("bypassed soft clip keeps its delay") << StageSetup([](EffectStage &s) {
        s.softClip = zolv::audio::SoftClipProcessor::create(kRate);
        s.entry.bypassed = true;
    }) << 0.6f << 0.7f << false << false << false << 0.5f;
    QTest::newRow("bypassed voice changer is parked") << StageSetup([](EffectStage &s) {
        s.entry.kind = EffectKind::VoiceChanger;
        s.voiceChanger = zolv::audio::VoiceChanger::create(kRate, {});
        s.entry.bypassed = true;
    }) << 0.0f << 0.7f << false << false << true << 0.5f;
    // A pair that is bypassed itself does not keep the changer awake, so the outcome equals that
    // of the row without a pair.
    QTest::newRow("bypassed voice changer with a bypassed pair") << StageSetup([](EffectStage &s) {
        s.entry.kind = EffectKind::VoiceChanger;
        s.voiceChanger = zolv::audio::VoiceChanger::create(kRate, {});
        s.entry.bypassed = true;
        s.pairedEntryId = 9;
        s.pairedBypassed = true;
    }) << 0.0f << 0.7f << false << false << true << 0.5f;
    // None of the three flag columns is set for this case. The idle state shows in denoiseSettle,
    // which resetReturnsToRest() checks separately.
    QTest::newRow("bypassed denoiser waits idle") << StageSetup([](EffectStage &s) {
        s.entry.kind = EffectKind::Denoise;
        s.denoiser = zolv::audio::DenoiseProcessor::create(s.entry.denoise, kRate);
        s.entry.bypassed = true;
    }) << 0.0f << 0.7f << false << false << false << 0.5f;
    QTest::newRow("active denoiser") << StageSetup([](EffectStage &s) {
        s.entry.kind = EffectKind::Denoise;
        s.denoiser = zolv::audio::DenoiseProcessor::create(s.entry.denoise, kRate);
    }) << 0.6f << 0.7f << false << false << false << 0.5f;
    // Only the target goes to 0. The level stays at 0.6, so the reset itself does not cut the
    // stage off.
    QTest::newRow("forced silent") << StageSetup([](EffectStage &s) { s.forceSilent = true; }) << 0.6f << 0.0f << false
                                   << false << false << 0.5f;
    QTest::newRow("restart pending") << StageSetup([](EffectStage &s) { s.restartPending = true; }) << 0.6f << 0.7f
                                     << false << false << false << 0.0f;
}

void TestEffectStageOperations::resetReturnsToRest()
{
    QFETCH(StageSetup, setup);
    QFETCH(float, wetLevel);
    QFETCH(float, wetTarget);
    QFETCH(bool, stageSkip);
    QFETCH(bool, moduleSkip);
    QFETCH(bool, parked);
    QFETCH(float, restartFade);

    EffectStage stage = stageOf(EffectKind::Gain);
    setup(stage);
    // Assigned after the setup so that no closure can overwrite them. The values differ from each
    // other and from any rest value: a level of 0.7 afterwards would mean it had jumped to its
    // target, 0.6 that it was left alone.
    stage.wetLevel = 0.6f;
    stage.wetTarget = 0.7f;
    stage.restartFade = 0.5f;
    stage.captureLevel = 0.25f;
    stage.auditionInputEnergy = 3.0;
    stage.auditionOutputEnergy = 4.0;
    stage.changerTransition.active = true;
    stage.changerTransition.fadeCounter = 12;
    stage.modulePosition = 4096;
    stage.moduleCompensation = true;
    stage.reset();

    QCOMPARE(stage.wetLevel, wetLevel);
    QCOMPARE(stage.wetTarget, wetTarget);
    QCOMPARE(stage.stageSkip, stageSkip);
    QCOMPARE(stage.moduleSkip, moduleSkip);
    QCOMPARE(stage.changerParked, parked);
    QCOMPARE(stage.restartFade, restartFade);
    // From here on the expectations are the same for all rows or derived from the stage, so they
    // have no columns.
    QCOMPARE(stage.captureLevel, 1.0f);
    QCOMPARE(stage.auditionInputEnergy, 0.0);
    QCOMPARE(stage.auditionOutputEnergy, 0.0);
    QVERIFY(!stage.changerTransition.active);
    QCOMPARE(stage.changerTransition.fadeCounter, quint64(0));
    // True for just one row, the bypassed denoiser. Waiting goes with a fade of 0, so the denoiser
    // has to fade in later; otherwise the fade rests at 1.
    const bool waiting = stage.denoiser && stage.entry.bypassed;
    QCOMPARE(stage.denoiseSettle.waiting, waiting);
    QCOMPARE(stage.denoiseSettle.fade, waiting ? 0.0f : 1.0f);
    QCOMPARE(stage.denoiseSettle.countdown, 0);
    // The position and compensation flag were set on every stage, but their return to rest is
    // required only of module stages.
    if (stage.entry.kind == EffectKind::Module) {
        QCOMPARE(stage.modulePosition, quint64(0));
        QVERIFY(!stage.moduleCompensation);
    }
}

void TestEffectStageOperations::resetClearsLinesAndInstances()
{
    EffectStage plugin = stageOf(EffectKind::Vst3);
    withPlugin(0)(plugin);
    // The latency drives two other values here: the dry line holds 600 samples, two for each of
    // the 300 frames, and the warm-up has to be re-armed from 0 to 300 by the reset.
    plugin.entry.latencyFrames = 300;
    plugin.dryDelay.assign(600, 0.5f);
    plugin.dryDelayPosition = 17;
    plugin.sidechainDelay.assign(40, 0.25f);
    plugin.sidechainDelayPosition = 3;
    plugin.primedFrames = 300;
    plugin.pluginWarmupFrames = 0;
    plugin.reset();
    QCOMPARE(plugin.pluginWarmupFrames, quint64(300));
    // The cast holds because withPlugin() attached a FakePlugin. One reset must invalidate the
    // instance exactly once.
    QCOMPARE(static_cast<FakePlugin *>(plugin.entry.pluginReference.get())->invalidations, 1);
    QVERIFY(std::all_of(plugin.dryDelay.begin(), plugin.dryDelay.end(), [](float v) { return v == 0.0f; }));
    QVERIFY(std::all_of(plugin.sidechainDelay.begin(), plugin.sidechainDelay.end(), [](float v) { return v == 0.0f; }));
    QCOMPARE(plugin.dryDelayPosition, quint64(0));
    QCOMPARE(plugin.sidechainDelayPosition, quint64(0));
    QCOMPARE(plugin.primedFrames, quint64(0));

    FakeModule *fake = nullptr;
    EffectStage module = stageOf(EffectKind::Module);
    module.entry.moduleReference = zolv::testing::fakeModuleInstance(&fake);
    // Two resets in a row must both reach the module; a stage that skipped the second because it
    // was already at rest would leave the count at 1.
    module.reset();
    module.reset();
    QCOMPARE(fake->log->resetCalls, 2);

    // A transformation stage's switch fade is re-armed at its audible state.
    EffectStage transform = stageOf(EffectKind::Transform, true);
    transform.transform = zolv::audio::VoiceTransform::create(kRate);
    // Puts the switch in the middle of a fade from 0 to 1, at step 50 with value 0.3, so that
    // finishing the fade can be told apart from rewinding it.
    transform.kernelSwitch.inUse = true;
    transform.kernelSwitch.active = true;
    transform.kernelSwitch.step = 50;
    transform.kernelSwitch.value = 0.3f;
    transform.kernelSwitch.from = 0;
    transform.kernelSwitch.to = 1;
    transform.pairedEntryId = 5; // the active pair keeps it audible
    // The reset completes the fade instead of restarting it: the value jumps from 0.3 to 1, the
    // step returns to 0, and from, to and next all end at 1.
    transform.reset();
    QVERIFY(!transform.kernelSwitch.active);
    QCOMPARE(transform.kernelSwitch.step, 0u);
    QCOMPARE(transform.kernelSwitch.value, 1.0f);
    QCOMPARE(int(transform.kernelSwitch.from), 1);
    QCOMPARE(int(transform.kernelSwitch.to), 1);
    QCOMPARE(int(transform.kernelSwitch.next), 1);
    QVERIFY(!transform.changerSwitch.inUse);
    QCOMPARE(transform.changerSwitch.value, 0.0f); // not in use: untouched
}

void TestEffectStageOperations::moduleGuard_data()
{
    // The first six columns describe the call, the last three its outcome: the return value, how
    // often the module ran, and how many leading frames of the output must be silent.
    QTest::addColumn<ModuleFormat>("format");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<std::vector<ParameterEvent>>("events");
    QTest::addColumn<StageSetup>("module"); // edits the fake module through the stage's instance
    QTest::addColumn<bool>("nullInput");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("processCalls");
    QTest::addColumn<int>("zeroedFrames");

    const ModuleFormat stereo{48000, 2, 512};
    const std::vector<ParameterEvent> none;
    const StageSetup plain = [](EffectStage &) {};
    QTest::newRow("valid") << stereo << 256 << 512 << none << plain << false << true << 1 << 0;
    // Equal offsets are allowed, as the two events at 0 show, and 255 is the last valid offset in
    // a block of 256 frames.
    QTest::newRow("valid with ordered events")
        << stereo << 256 << 512 << std::vector<ParameterEvent>{{1, 0, 0.5, 1}, {2, 0, 1.0, 1}, {1, 255, 0.2, 2}}
        << plain << false << true << 1 << 0;
    // A refused call still clears the output. The cleared length is the smallest of frames,
    // capacity and the format's maximum block, here 256.
    QTest::newRow("rate 32000") << ModuleFormat{32000, 2, 512} << 256 << 512 << none << plain << false << false << 0
                                << 256;
    // The exception to that rule: with a channel count other than two nothing is cleared, and the
    // output has to stay as it was.
    QTest::newRow("three channels") << ModuleFormat{48000, 3, 512} << 256 << 512 << none << plain << false << false
                                    << 0 << 0;
    QTest::newRow("maximum block 0") << ModuleFormat{48000, 2, 0} << 256 << 512 << none << plain << false << false
                                     << 0 << 0;
    QTest::newRow("no frames") << stereo << 0 << 512 << none << plain << false << false << 0 << 0;
    // min(600, 1024, 512) = 512 frames are cleared, so a caller asking for too much gets silence
    // only up to the format's maximum.
    QTest::newRow("more frames than the maximum") << stereo << 600 << 1024 << none << plain << false << false << 0
                                                  << 512;
    // min(300, 200, 512) = 200. Clearing all 300 requested frames would write past the capacity
    // the caller declared.
    QTest::newRow("more frames than the capacity") << stereo << 300 << 200 << none << plain << false << false << 0
                                                   << 200;
    QTest::newRow("no input") << stereo << 256 << 512 << none << plain << true << false << 0 << 256;
    // Too many events refuse the whole call; the list is not shortened to fit.
    QTest::newRow("65 events") << stereo << 256 << 512 << std::vector<ParameterEvent>(65) << plain << false << false
                               << 0 << 256;
    QTest::newRow("non-finite event") << stereo << 256 << 512 << std::vector<ParameterEvent>{{1, 0, double(kNaN), 1}}
                                      << plain << false << false << 0 << 256;
    // Offsets count from 0, so 256 is the first one outside a block of 256 frames.
    QTest::newRow("event past the block") << stereo << 256 << 512 << std::vector<ParameterEvent>{{1, 256, 0.5, 1}}
                                          << plain << false << false << 0 << 256;
    QTest::newRow("decreasing offsets")
        << stereo << 256 << 512 << std::vector<ParameterEvent>{{1, 10, 0.5, 1}, {1, 9, 0.5, 1}} << plain << false
        << false << 0 << 256;
    // In this row and the next the module does run, hence one process call, and its output is
    // discarded afterwards.
    QTest::newRow("module refuses") << stereo << 256 << 512 << none << StageSetup([](EffectStage &s) {
        static_cast<FakeModule *>(s.entry.moduleReference->processor.get())->processResult = false;
    }) << false << false << 1 << 256;
    // A single NaN sample silences all 256 frames, not just the sample concerned.
    QTest::newRow("module writes one NaN") << stereo << 256 << 512 << none << StageSetup([](EffectStage &s) {
        static_cast<FakeModule *>(s.entry.moduleReference->processor.get())->nanSample = 301;
    }) << false << false << 1 << 256;
}

// Invalid calls never reach the module; refusals and non-finite output leave silence.
void TestEffectStageOperations::moduleGuard()
{
    QFETCH(ModuleFormat, format);
    QFETCH(int, frames);
    QFETCH(int, capacity);
    QFETCH(std::vector<ParameterEvent>, events);
    QFETCH(StageSetup, module);
    QFETCH(bool, nullInput);
    QFETCH(bool, result);
    QFETCH(int, processCalls);
    QFETCH(int, zeroedFrames);

    FakeModule *fake = nullptr;
    EffectStage stage = stageOf(EffectKind::Module);
    stage.entry.moduleReference = zolv::testing::fakeModuleInstance(&fake);
    // Has to follow the creation of the instance, because the closures that edit the fake reach it
    // through the stage's module reference.
    module(stage);
    fake->gain = 0.5f;
    // Both buffers hold 1024 stereo frames, the largest capacity in the table. The output starts
    // at 9, a value that neither silence nor the module's 1 * 0.5 can produce, so any sample still
    // at 9 was not written.
    std::vector<float> input(2 * 1024, 1.0f);
    std::vector<float> output(2 * 1024, 9.0f);
    ModuleBlock block;
    block.input = nullInput ? nullptr : input.data();
    block.output = output.data();
    block.frames = std::uint64_t(frames);
    block.capacity = std::uint64_t(capacity);
    const bool processed = processModuleSafely(*fake, format, block, events.data(), events.size());
    QCOMPARE(processed, result);
    QCOMPARE(fake->log->processCalls, processCalls);
    if (result) {
        // For 256 frames, samples 0 and 511 must be 0.5 and sample 512 must still be 9: the block
        // is filled to its end and not beyond.
        QCOMPARE(output[0], 0.5f);
        QCOMPARE(output[2 * std::size_t(frames) - 1], 0.5f);
        QCOMPARE(output[2 * std::size_t(frames)], 9.0f);
        return;
    }
    const std::size_t zeroed = 2 * std::size_t(zeroedFrames);
    const std::size_t written = processCalls ? 2 * std::size_t(frames) : 0;
    QVERIFY(std::all_of(output.begin(), output.begin() + zeroed, [](float v) { return v == 0.0f; }));
    // Everything after the cleared part, and after the frames the module may have filled if it
    // ran, must be untouched. With 600 frames refused, samples 0 to 1023 are 0 and 1024 to 2047
    // still 9.
    QVERIFY(std::all_of(output.begin() + std::max(zeroed, written), output.end(), [](float v) { return v == 9.0f; }));
}

// At 48000 Hz (crossfade 384 frames) with 100 frames of latency the stage plays the old changer
// for 484 frames, then crossfades to the new one over 385 frames (smoothstep), then plays the new one.
void TestEffectStageOperations::changerTransitionTiming()
{
    EffectStage stage = stageOf(EffectKind::VoiceChanger);
    // The two changers differ only in output level, -6 dB against 0 dB, so the output tells which
    // one is heard.
    stage.voiceChanger = zolv::audio::VoiceChanger::create(kRate, changerSettings(-6.0f));
    stage.previousVoiceChanger = zolv::audio::VoiceChanger::create(kRate, changerSettings(0.0f));
    // Set by hand so the timing is a round number: 384 crossfade frames + 100 = 484 frames before
    // the fade begins.
    stage.voiceChangerLatency = 100;
    QCOMPARE(stage.crossfadeFrames, 384u);
    stage.changerTransition.active = true;
    stage.changerTransition.crossfadeArmed = true;
    // Separate reference instances, because a changer carries state from frame to frame. Both run
    // on every frame, even while inaudible, so that they stay in step with the stage.
    auto oldPath = zolv::audio::VoiceChanger::create(kRate, changerSettings(0.0f));
    auto newPath = zolv::audio::VoiceChanger::create(kRate, changerSettings(-6.0f));

    for (int frame = 0; frame < 484 + 385 + 50; ++frame) {
        float left = sineSample(frame);
        float right = -left;
        // processFrame() works in place, so each path needs its own copy of the input.
        float oldLeft = left, oldRight = right, newLeft = left, newRight = right;
        oldPath->processFrame(oldLeft, oldRight);
        newPath->processFrame(newLeft, newRight);
        stage.processVoiceChangerFrame(left, right);
        float expected = newLeft;
        if (frame < 484) {
            expected = oldLeft;
        } else if (frame < 484 + 385) {
            // t is 0 at frame 484 and 1 at frame 868; counting both ends gives 385 frames.
            // Halfway, at frame 676, t = 0.5 and w = 0.25 * 2 = 0.5.
            const float t = float(frame - 484) / 384.0f;
            const float w = t * t * (3.0f - 2.0f * t);
            expected = oldLeft + (newLeft - oldLeft) * w;
        }
        if (std::abs(left - expected) > 1e-6f)
            QFAIL(qPrintable(QStringLiteral("frame %1: %2 instead of %3").arg(frame).arg(left).arg(expected)));
        // The transition ends while frame 868 is processed, the one where w reaches 1, so the flag
        // is already down after that frame although it still belongs to the fade.
        QCOMPARE(stage.changerTransition.active, frame < 484 + 384);
    }
}

void TestEffectStageOperations::framesGoThroughTheFirstKernel()
{
    EffectStage stereo = stageOf(EffectKind::Stereo);
    stereo.stereo = zolv::audio::StereoProcessor::create(kRate);
    StereoSettings swap;
    swap.swap = true;
    QVERIFY(stereo.stereo->configure(swap));
    // Coming after configure(), the reset must keep the swap setting, and the very first frame
    // must already be fully swapped.
    stereo.reset();
    float left = 0.25f;
    float right = -0.5f;
    stereo.processFrame(left, right, 1.0f, 1.0f);
    QCOMPARE(left, -0.5f);
    QCOMPARE(right, 0.25f);

    // No processor is attached and no gain is set, so the frame has to come out exactly as it went
    // in.
    EffectStage gain = stageOf(EffectKind::Gain);
    left = 0.25f;
    right = -0.5f;
    gain.processFrame(left, right, 1.0f, 1.0f);
    QCOMPARE(left, 0.25f);
    QCOMPARE(right, -0.5f);
}

void TestEffectStageOperations::realTimeOperationsAllocateNothing()
{
    EffectStage changer = stageOf(EffectKind::VoiceChanger);
    VoiceChangerSettings shifted;
    shifted.semitones = 3.0f;
    changer.voiceChanger = zolv::audio::VoiceChanger::create(kRate, shifted);
    changer.previousVoiceChanger = zolv::audio::VoiceChanger::create(kRate, {});
    changer.overlapVoiceChanger = zolv::audio::VoiceChanger::create(kRate, {});
    changer.voiceChangerLatency = std::uint32_t(changer.voiceChanger->latencyFrames());
    // Two samples per frame of latency, sized here so that the line need not grow while
    // allocations are being counted.
    changer.dryDelay.assign(2 * changer.voiceChangerLatency, 0.0f);
    EffectStage softClip = stageOf(EffectKind::SoftClip);
    softClip.softClip = zolv::audio::SoftClipProcessor::create(kRate);
    FakeModule *fake = nullptr;
    EffectStage module = stageOf(EffectKind::Module);
    module.entry.moduleReference = zolv::testing::fakeModuleInstance(&fake);
    std::vector<float> block(2 * 512, 0.1f);
    std::vector<ParameterEvent> events{{1, 0, 0.5, 1}};
    // The same buffer serves as input and output, so this also covers in-place processing.
    ModuleBlock moduleBlock{block.data(), nullptr, block.data(), 512, 512, 0};

    // Only the real-time work belongs inside the lambda. Construction stays before it and the
    // comparisons after it, since either could allocate and spoil the count.
    const auto [allocations, frees] = zolv::testing::countAllocations([&] {
        for (EffectStage *stage : {&changer, &softClip, &module})
            stage->reset();
        // Has to come after the resets, because a reset ends any running transition and the loop
        // would then not exercise the two other changers.
        changer.changerTransition = {true, true, false, 0, 0, true, 0};
        for (int frame = 0; frame < 2000; ++frame) {
            float left = sineSample(frame);
            float right = left;
            changer.processFrame(left, right, 0.0f, 0.0f);
            softClip.processFrame(left, right, 0.0f, 0.0f);
        }
        processModuleSafely(*fake, module.entry.moduleReference->format, moduleBlock, events.data(), events.size());
    });
    QCOMPARE(allocations, std::size_t(0));
    // Frees count as well: a stage that released its previous changer when the transition ended
    // would fail here, so old processors must be kept until they can be dropped outside audio
    // processing.
    QCOMPARE(frees, std::size_t(0));
}

} // namespace test_effect_stage_operations

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(test_effect_stage_operations::TestEffectStageOperations)
#include "test_effect_stage_operations.moc"
