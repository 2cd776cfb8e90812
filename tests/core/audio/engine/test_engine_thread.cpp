#include "core/audio/engine/commands/graph_command_operations.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/fixture_hooks.h"
#include "fake_session_graph.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/vocabulary/wave_format.h"

#include <QTest>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

namespace test_engine_thread {

using namespace zolv::engine;
using namespace std::chrono_literals;
using zolv::engine::testing::FakeSessionGraph;
using zolv::engine::testing::openMixSettings;
namespace host = zolv::platform::host;

namespace {

constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kMonitorMix = 30;

// What the engine thread showed at each timer wake (through its tick hook).
struct Tick {
    qint64 atNs = 0;
    std::uint32_t nominalFrames = 0;
    std::uint64_t processedFrames = 0;
};

// An engine on virtual time with its hooks installed: the tick hook logs every wake, runs the
// test's set-up once on the engine thread, and can stall one chosen wake (the clock moves on while
// the engine thread is busy).
class VirtualEngine
{
public:
    VirtualEngine()
        : data(makeEngineData(&privacy, services))
    {
        static const bool isolated = [] {
            host::processDiscoverySelection().beginRegressionInstall();
            host::processDiscoverySelection().completeRegressionInstall();
            return true;
        }();
        Q_UNUSED(isolated);
        hooks.context = this;
        hooks.tick = [](WasapiAudio::Data &d, void *context) { return static_cast<VirtualEngine *>(context)->onTick(d); };
        // A stalled command batch holds the engine thread outside the batch's own timing, so the
        // next timer wake comes late while its cycle stays short: late by lateWakeNs after the
        // next point of a whole-millisecond grid.
        hooks.afterCommands = [](WasapiAudio::Data &, void *context) {
            auto &engine = *static_cast<VirtualEngine *>(context);
            if (engine.lateWakeNs < 0)
                return true;
            const qint64 now = engine.services.clock().nanoseconds();
            const qint64 nextDue = (now / 1000000 + 1) * 1000000;
            engine.services.clock().sleepFor(std::chrono::nanoseconds(nextDue + engine.lateWakeNs - now));
            return true;
        };
        data->fixtureHooks = &hooks;
        data->fixtureMode.store(1);
        ticks.reserve(1024);
    }
    ~VirtualEngine() { data->stop(); }

    bool prepare(std::uint32_t mode, QString *error = nullptr)
    {
        QString text;
        WasapiAudio handle = WasapiAudio::borrow(*data);
        const bool prepared = handle.prepareNativeSessionDefault(openMixSettings(), text, mode);
        if (error)
            *error = text;
        return prepared;
    }

    // On the first wake: a graph and both (empty) plans, so that cycles carry blocks.
    void installSessionOnFirstTick()
    {
        setup = [this](WasapiAudio::Data &d) {
            graph.spec.sources = {{kMicrophone, true}};
            graph.spec.mixes.resize(1);
            graph.spec.mixes[0].id = kMonitorMix;
            d.graphBlock = &zolv::engine::testing::fakeGraphOperations();
            d.installedGraph = graph.asSessionGraph();
            d.microphoneSourceKey = kMicrophone;
            d.monitorMixKey = kMonitorMix;
            d.liveMixKey = kMonitorMix;
            outputPath.running.store(1);
            outputPath.startFlag.store(1);
            outputPlan.lanes = {{&outputPath, kMonitorMix, 0, 0}};
            d.currentOutputPlan = &outputPlan;
            d.currentInputPlan = &inputPlan;
        };
    }

    std::vector<Tick> ticksSeen()
    {
        const std::lock_guard lock(mutex);
        return ticks;
    }

    host::VirtualServices services{host::VirtualServices::Stepping::Manual};
    std::uint8_t privacy = 0;
    EngineDataPtr data;
    FixtureHooks hooks;
    std::function<void(WasapiAudio::Data &)> setup;
    int stallAtTick = -1; // the first stalled wake
    int stalledTicks = 1;
    std::chrono::nanoseconds stall{0};
    qint64 lateWakeNs = -1;   // how late a command batch makes the next wake (-1: not at all)
    int commandFromTick = -1; // from this wake on, each wake is followed by a command batch
    FakeSessionGraph graph;
    OutputPath outputPath;
    OutputPlan outputPlan;
    InputPlan inputPlan;

private:
    bool onTick(WasapiAudio::Data &d)
    {
        const std::lock_guard lock(mutex);
        if (setup && ticks.empty())
            setup(d);
        const int index = int(ticks.size());
        if (stallAtTick >= 0 && index >= stallAtTick && index < stallAtTick + stalledTicks)
            services.clock().sleepFor(stall);
        ticks.push_back({services.clock().nanoseconds(), d.nominalBlockFrames.load(), d.processedFrames.load()});
        if (commandFromTick >= 0 && index >= commandFromTick)
            d.commandEvent->set();
        return true;
    }

    std::mutex mutex;
    std::vector<Tick> ticks;
};

} // namespace

// One microphone capture and the main monitor output, both on 48-frame (1 ms) device periods, which
// the first tick installs: the engine pairs them for fast monitor timing.
static void pairForFastMonitorTiming(VirtualEngine &engine)
{
    auto input = makeInputPath(QString(), 0);
    input->ownerState = std::make_unique<AudioOwnerState>();
    input->ownerState->generation = 2;
    input->running.store(1);
    input->captureWanted.store(1);
    input->stream->format = host::makeWaveFormat(48000, 2, true, 32, 32, false).release();
    input->stream->ultraLowPeriod = 48;
    auto capture = std::make_unique<InputCapture>();
    capture->path = input;
    auto lane = std::make_unique<InputLane>();
    lane->sourceKey = kMicrophone;
    lane->primary = 1;
    capture->lanes.push_back(std::move(lane));
    engine.inputPlan.captures.push_back(std::move(capture));
    OutputPath &output = engine.outputPath;
    output.ownerState = std::make_unique<AudioOwnerState>();
    output.ownerState->generation = 3;
    output.stream->format = host::makeWaveFormat(48000, 2, true, 32, 32, false).release();
    output.stream->ultraLowPeriod = 48;

    engine.installSessionOnFirstTick();
    const auto installSession = engine.setup;
    engine.setup = [&engine, installSession](WasapiAudio::Data &d) {
        installSession(d);
        engine.outputPlan.lanes[0].isMonitor = 1;
        engine.graph.spec.channels.resize(1);
        engine.graph.spec.channels[0].id = 10;
        engine.graph.spec.channels[0].sourceIds = {kMicrophone};
        engine.graph.spec.sends.resize(1);
        engine.graph.spec.sends[0].channelId = 10;
        engine.graph.spec.sends[0].mixId = kMonitorMix;
        d.commandEvent->set(); // a command batch re-evaluates the pairing
    };
}

class TestEngineThread : public QObject
{
    Q_OBJECT

private slots:
    void pacesOnTheTimer_data();
    void pacesOnTheTimer();
    void refusesUnknownModes_data();
    void refusesUnknownModes();
    void preparesOncePerEngineObject();
    void prepareStopPrepare();
    void silentTimerLatchesDeviceLoss();
    void overloadDropsToOneNominalBlock();
    void exclusiveCyclesAreWholeQuanta();
    void lateCyclesAbandonFastMonitorTiming();
    void skippedCyclesAreNotAccounted_data();
    void skippedCyclesAreNotAccounted();
    void lateWakesKeepTheGrid_data();
    void lateWakesKeepTheGrid();
    void wakesOnePeriodLateAreMissed_data();
    void wakesOnePeriodLateAreMissed();
    void longBatchesCountOverBudget_data();
    void longBatchesCountOverBudget();
    void shortCaptureHoldsTheCycleBack_data();
    void shortCaptureHoldsTheCycleBack();
    void shortCaptureWaitSpansTwoCycles_data();
    void shortCaptureWaitSpansTwoCycles();
    void shortCaptureWaitsAtMostTwoPeriods();
    void cycleTellsItsBlocksWhatItStillOwes();
    void aStalledEngineLeavesTheMicrophonesBacklogToItsCatchUp_data();
    void aStalledEngineLeavesTheMicrophonesBacklogToItsCatchUp();
};

void TestEngineThread::pacesOnTheTimer_data()
{
    QTest::addColumn<std::uint32_t>("mode");
    QTest::addColumn<qint64>("firstTickMs");
    QTest::addColumn<qint64>("periodUs");
    QTest::addColumn<std::uint32_t>("nominal");

    QTest::newRow("shared: first tick at 3 ms, then 240 frames") << 0u << qint64(3) << qint64(5000) << 240u;
    QTest::newRow("exclusive: first tick at 2 ms, then 96 frames") << 1u << qint64(2) << qint64(2000) << 96u;
}

void TestEngineThread::pacesOnTheTimer()
{
    QFETCH(std::uint32_t, mode);
    QFETCH(qint64, firstTickMs);
    QFETCH(qint64, periodUs);
    QFETCH(std::uint32_t, nominal);

    VirtualEngine engine;
    QVERIFY(engine.prepare(mode));
    QVERIFY(engine.services.advance(std::chrono::milliseconds(firstTickMs) - 1us));
    QVERIFY(engine.ticksSeen().empty());
    QVERIFY(engine.services.advance(1us));
    QVERIFY(engine.services.advance(std::chrono::microseconds(4 * periodUs)));
    const auto ticks = engine.ticksSeen();
    QCOMPARE(ticks.size(), std::size_t(5));
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        QCOMPARE(ticks[i].atNs, (firstTickMs * 1000 + qint64(i) * periodUs) * 1000);
        QCOMPARE(ticks[i].nominalFrames, nominal);
        QCOMPARE(ticks[i].processedFrames, std::uint64_t(0)); // no graph, no plans: nothing to process
    }
    QCOMPARE(engine.data->engineRemainder, 0.0);
    QCOMPARE(engine.data->running.load(), std::uint8_t(1));
}

void TestEngineThread::refusesUnknownModes_data()
{
    QTest::addColumn<std::uint32_t>("mode");
    QTest::newRow("2") << 2u;
    QTest::newRow("-1") << std::uint32_t(-1);
}

void TestEngineThread::refusesUnknownModes()
{
    QFETCH(std::uint32_t, mode);
    VirtualEngine engine;
    QString error;
    QVERIFY(!engine.prepare(mode, &error));
    QCOMPARE(error, QStringLiteral("未知原生音频模式"));
    QCOMPARE(engine.data->appliedGeneration.load(), std::uint64_t(0));
    QVERIFY(!engine.data->engineThread.joinable());
    QVERIFY(!engine.data->stopEvent);
    QVERIFY(!engine.data->mainMonitorStage);
}

void TestEngineThread::preparesOncePerEngineObject()
{
    VirtualEngine engine;
    WasapiAudio handle = WasapiAudio::borrow(*engine.data);
    zolv::session::MixSettings held = openMixSettings();
    held.emergency = true;
    QString error;
    QVERIFY(handle.beginPreparationSession(held, error, 0));
    QCOMPARE(engine.data->outputHeld.load(), std::uint8_t(1)); // emergency starts with outputs held
    QCOMPARE(engine.data->sessionOnly.load(), std::uint8_t(1));
    QVERIFY(!handle.beginPreparationSession(openMixSettings(), error, 0));
    QCOMPARE(error, QStringLiteral("音频准备需要新的会话，请等待当前会话停止"));
    handle.stop();
    error.clear();
    QVERIFY(!handle.beginPreparationSession(openMixSettings(), error, 0));
    QCOMPARE(error, QStringLiteral("音频准备需要新的会话，请等待当前会话停止"));
    QCOMPARE(engine.data->appliedGeneration.load(), std::uint64_t(1));
}

void TestEngineThread::prepareStopPrepare()
{
    VirtualEngine engine;
    WasapiAudio::Data &d = *engine.data;
    QVERIFY(engine.prepare(0));
    QCOMPARE(d.appliedGeneration.load(), std::uint64_t(1));
    QCOMPARE(d.hresult.load(), host::S_FALSE); // the apartment stand-in
    QCOMPARE(d.running.load(), std::uint8_t(1));
    QVERIFY(d.engineThread.joinable());
    QVERIFY(d.analyzerThread.joinable());

    d.stop();
    QVERIFY(!d.engineThread.joinable());
    QVERIFY(!d.analyzerThread.joinable());
    QCOMPARE(d.running.load(), std::uint8_t(0));

    QVERIFY(engine.prepare(0));
    QCOMPARE(d.appliedGeneration.load(), std::uint64_t(2));
    QCOMPARE(d.hresult.load(), host::S_FALSE);
    QVERIFY(d.engineThread.joinable() && d.analyzerThread.joinable());
    // Without a stop in between, the preparation stops the running session itself.
    QVERIFY(engine.prepare(1));
    QCOMPARE(d.appliedGeneration.load(), std::uint64_t(3));
    QCOMPARE(d.mode.load(), 1);
    QVERIFY(engine.services.advance(2ms));
    QCOMPARE(engine.ticksSeen().size(), std::size_t(1));
}

void TestEngineThread::silentTimerLatchesDeviceLoss()
{
    VirtualEngine engine;
    WasapiAudio::Data &d = *engine.data;
    d.ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 1));
    d.ownerState = std::make_unique<AudioOwnerState>();
    d.ownerState->ownerId = 9;
    d.ownerState->generation = kEngineOwnerGeneration;
    d.ownerState->state.store(owner::armedState(5));
    QVERIFY(engine.prepare(0));
    // No wake of any kind: the first tick moves out of reach.
    QVERIFY(d.timer->armRelative(qint64(100) * 10000000));
    QVERIFY(engine.services.advance(1999ms));
    QCOMPARE(d.running.load(), std::uint8_t(1));
    QVERIFY(engine.services.advance(1ms));
    QCOMPARE(d.hresult.load(), host::AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(d.running.load(), std::uint8_t(0));
    QCOMPARE(d.nonDeviceFailure.load(), std::uint8_t(0));
    QCOMPARE(d.ownerFailureCode.load(), host::AUDCLNT_E_DEVICE_INVALIDATED);
    QVERIFY(owner::stepOf(d.ownerState->state.load()) != owner::kStepQuiet);
    QVERIFY(engine.ticksSeen().empty());
}

void TestEngineThread::overloadDropsToOneNominalBlock()
{
    VirtualEngine engine;
    engine.installSessionOnFirstTick();
    engine.stallAtTick = 3;
    engine.stall = 100ms;
    QVERIFY(engine.prepare(0));
    QVERIFY(engine.services.advance(3ms + 3 * 5ms)); // ticks 0..3; tick 3 stalls
    QVERIFY(engine.services.advance(1us)); // the re-armed timer is overdue: the next wake is now
    const auto ticks = engine.ticksSeen();
    QCOMPARE(ticks.size(), std::size_t(5));
    // One miss for the overload (on the engine and on every output path of the plan), one for the
    // stalled cycle that overran its 3.5 ms budget.
    QCOMPARE(engine.outputPath.deadlineMisses.load(), std::uint64_t(1));
    QCOMPARE(engine.data->deadlineMisses.load(), std::uint64_t(2));
    // 144 frames at the first wake (3 ms), then 240 per wake; after the stall one nominal block.
    QCOMPARE(engine.graph.renderedBlocks, (std::vector<std::uint32_t>{144, 240, 240, 240, 240}));
    QCOMPARE(engine.data->processedFrames.load(), std::uint64_t(144 + 4 * 240));
    QVERIFY(engine.data->skippedNominalPeriods.load() >= 19);
    QVERIFY(engine.data->lateWakes.load() >= 1);
    QVERIFY(engine.data->wakesOverPeriodLate.load() >= 1);
}

void TestEngineThread::exclusiveCyclesAreWholeQuanta()
{
    VirtualEngine engine;
    engine.installSessionOnFirstTick();
    engine.stallAtTick = 4;
    engine.stall = 10ms;
    QVERIFY(engine.prepare(1));
    QVERIFY(engine.services.advance(2ms + 20 * 2ms));
    const auto ticks = engine.ticksSeen();
    QVERIFY(ticks.size() >= 10);
    QCOMPARE(engine.data->nominalBlockFrames.load(), kExclusiveBlockFrames);
    for (std::uint32_t frames : engine.graph.renderedBlocks)
        QCOMPARE(frames, kExclusiveBlockFrames);
    bool sawTwoQuanta = false;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        const std::uint64_t cycle = ticks[i].processedFrames - ticks[i - 1].processedFrames;
        QCOMPARE(cycle % kExclusiveBlockFrames, std::uint64_t(0));
        QVERIFY(cycle <= 2 * kExclusiveBlockFrames);
        sawTwoQuanta = sawTwoQuanta || cycle == 2 * kExclusiveBlockFrames;
    }
    QVERIFY(sawTwoQuanta); // the stalled cycle caught up by two quanta, not more
}

void TestEngineThread::lateCyclesAbandonFastMonitorTiming()
{
    VirtualEngine engine;
    pairForFastMonitorTiming(engine);
    OutputPath &output = engine.outputPath;
    engine.stallAtTick = 6;
    engine.stalledTicks = 4;
    engine.stall = 2ms;
    QVERIFY(engine.prepare(0));
    QVERIFY(engine.services.advance(3ms + 3ms));
    QCOMPARE(engine.data->nominalBlockFrames.load(), kFastMonitorBlockFrames);
    QCOMPARE(output.pairingBlock.load(), kFastMonitorBlockFrames);
    QCOMPARE(engine.inputPlan.captures[0]->pairingBlock, kFastMonitorBlockFrames);
    QCOMPARE(engine.data->fastMonitorTimingFallback.load(), std::uint8_t(0));

    QVERIFY(engine.services.advance(30ms));
    const auto ticks = engine.ticksSeen();
    QCOMPARE(ticks[5].nominalFrames, kFastMonitorBlockFrames);
    QCOMPARE(engine.data->nominalBlockFrames.load(), kNominalBlockFrames);
    QCOMPARE(engine.data->fastMonitorTimingFallback.load(), std::uint8_t(1));
    QCOMPARE(output.pairingBlock.load(), 0u);
    // After the fourth late cycle the engine paces at 5 ms again.
    QCOMPARE(ticks.back().atNs - ticks[ticks.size() - 2].atNs, qint64(5000000));
    engine.data->stop();
    engine.inputPlan.captures.clear();
}

void TestEngineThread::skippedCyclesAreNotAccounted_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<std::uint64_t>("deadlineMisses");
    QTest::addColumn<std::uint64_t>("worstCallbackUs");

    // Without a graph and both plans a session-only cycle is skipped: a long tick is no cycle.
    QTest::newRow("nothing installed: skipped") << false << std::uint64_t(0) << std::uint64_t(0);
    QTest::newRow("graph and both plans: over the 3.5 ms budget") << true << std::uint64_t(1) << std::uint64_t(10000);
    QTest::newRow("graph and both plans: 4 ms, over the budget") << true << std::uint64_t(1) << std::uint64_t(4000);
    QTest::newRow("graph and both plans: 3 ms, within the budget") << true << std::uint64_t(0) << std::uint64_t(3000);
}

void TestEngineThread::skippedCyclesAreNotAccounted()
{
    QFETCH(bool, installed);
    QFETCH(std::uint64_t, deadlineMisses);
    QFETCH(std::uint64_t, worstCallbackUs);

    VirtualEngine engine;
    if (installed)
        engine.installSessionOnFirstTick();
    engine.stallAtTick = 2;
    engine.stall = std::chrono::microseconds(installed ? worstCallbackUs : 10000);
    QVERIFY(engine.prepare(0));
    QVERIFY(engine.services.advance(3ms + 2 * 5ms + 11ms));
    QVERIFY(engine.ticksSeen().size() >= 3);
    const WasapiAudio::Data &d = *engine.data;
    QCOMPARE(d.deadlineMisses.load(), deadlineMisses);
    QCOMPARE(d.worstCallbackUs.load(), worstCallbackUs);
    QCOMPARE(d.completionSamples.load() > 0, installed);
}

void TestEngineThread::lateWakesKeepTheGrid_data()
{
    QTest::addColumn<qint64>("stallNs");
    QTest::addColumn<qint64>("lateWakeNs"); // when the late wake comes
    QTest::addColumn<qint64>("latenessNs");
    QTest::addColumn<std::uint64_t>("overPeriod");
    QTest::addColumn<std::uint64_t>("skipped");

    // The tick at 18 ms stalls; its successor was due at 23 ms and wakes as soon as the stall
    // ends (the one-shot timer's shortest time is 100 ns). Later wakes keep to the 5 ms grid.
    QTest::newRow("late by less than a period") << qint64(7000000) << qint64(25000100) << qint64(2000100)
                                                << std::uint64_t(0) << std::uint64_t(0);
    QTest::newRow("late by more than a period") << qint64(12000000) << qint64(30000100) << qint64(7000100)
                                                << std::uint64_t(1) << std::uint64_t(1);
    QTest::newRow("late by exactly a period") << qint64(9999900) << qint64(28000000) << qint64(5000000)
                                              << std::uint64_t(0) << std::uint64_t(1);
}

void TestEngineThread::lateWakesKeepTheGrid()
{
    QFETCH(qint64, stallNs);
    QFETCH(qint64, lateWakeNs);
    QFETCH(qint64, latenessNs);
    QFETCH(std::uint64_t, overPeriod);
    QFETCH(std::uint64_t, skipped);

    VirtualEngine engine;
    engine.installSessionOnFirstTick();
    engine.stallAtTick = 3;
    engine.stall = std::chrono::nanoseconds(stallNs);
    QVERIFY(engine.prepare(0));
    QVERIFY(engine.services.advance(50ms));
    const auto ticks = engine.ticksSeen();
    QVERIFY(ticks.size() >= 7);
    // The stalled tick logs its wake after the stall; the late wake is the one after it.
    QCOMPARE(ticks[4].atNs, lateWakeNs);
    for (std::size_t i = 5; i < ticks.size(); ++i)
        QCOMPARE(ticks[i].atNs % 5000000, qint64(3000000));
    const WasapiAudio::Data &d = *engine.data;
    QCOMPARE(d.worstWakeLatenessTicks.load(), std::uint64_t(latenessNs));
    QCOMPARE(d.lateWakes.load(), std::uint64_t(1));
    QCOMPARE(d.wakesOverPeriodLate.load(), overPeriod);
    QCOMPARE(d.skippedNominalPeriods.load(), skipped);
}

void TestEngineThread::wakesOnePeriodLateAreMissed_data()
{
    QTest::addColumn<qint64>("lateNs");
    QTest::addColumn<bool>("abandoned");

    // Under fast monitor timing (1 ms periods) each wake is followed by a command batch held
    // until the next wake is late by this much; the cycles themselves take no time.
    QTest::newRow("late by exactly one period: missed") << qint64(1000000) << true;
    QTest::newRow("late by just under a period") << qint64(999900) << false;
}

void TestEngineThread::wakesOnePeriodLateAreMissed()
{
    QFETCH(qint64, lateNs);
    QFETCH(bool, abandoned);

    VirtualEngine engine;
    pairForFastMonitorTiming(engine);
    engine.lateWakeNs = lateNs;
    engine.commandFromTick = 5; // paired from the wake at 8 ms, on whole milliseconds: 12 ms on
    QVERIFY(engine.prepare(0));
    QVERIFY(engine.services.advance(3ms + 5ms + 3ms));
    QCOMPARE(engine.data->nominalBlockFrames.load(), kFastMonitorBlockFrames);
    QVERIFY(engine.services.advance(12ms));
    const auto ticks = engine.ticksSeen();
    QVERIFY(ticks.size() >= 10);
    for (std::size_t i = 6; i < 10; ++i) // four late wakes in a row
        QCOMPARE(ticks[i].atNs % 1000000, lateNs % 1000000);
    QCOMPARE(engine.data->worstWakeLatenessTicks.load(), std::uint64_t(lateNs));
    QCOMPARE(engine.data->fastMonitorTimingFallback.load(), std::uint8_t(abandoned ? 1 : 0));
    QCOMPARE(engine.data->nominalBlockFrames.load(), abandoned ? kNominalBlockFrames : kFastMonitorBlockFrames);
    engine.data->stop();
    engine.inputPlan.captures.clear();
}

namespace {

// The engine's batch timing sees a level command take as long as this, on the virtual clock.
host::VirtualServices *batchClock = nullptr;
std::chrono::nanoseconds batchLength{0};

const GraphCommandOperations &slowLevelOperations()
{
    static const GraphCommandOperations operations = [] {
        GraphCommandOperations table = unboundGraphCommandOperations();
        table.updateLevels = [](zolv::session::SessionGraph &, const ControlCommand &) {
            batchClock->clock().sleepFor(batchLength);
            return true;
        };
        return table;
    }();
    return operations;
}

} // namespace

void TestEngineThread::longBatchesCountOverBudget_data()
{
    QTest::addColumn<qint64>("batchNs");
    QTest::addColumn<std::uint64_t>("overBudget");

    // The budget of a command batch is one engine period: 5 ms at 240 frames.
    QTest::newRow("4.9 ms") << qint64(4900000) << std::uint64_t(0);
    QTest::newRow("exactly one period") << qint64(5000000) << std::uint64_t(0);
    QTest::newRow("5.1 ms") << qint64(5100000) << std::uint64_t(1);
}

void TestEngineThread::longBatchesCountOverBudget()
{
    QFETCH(qint64, batchNs);
    QFETCH(std::uint64_t, overBudget);

    VirtualEngine engine;
    engine.installSessionOnFirstTick();
    batchClock = &engine.services;
    batchLength = std::chrono::nanoseconds(batchNs);
    QVERIFY(engine.prepare(0));
    QVERIFY(engine.services.advance(4ms)); // the first tick installed the graph
    WasapiAudio::Data &d = *engine.data;
    d.graphCommands = &slowLevelOperations();
    const std::uint64_t batchesBefore = d.commandBatches.load();
    ControlCommand levels;
    levels.kind = CommandMixLevels;
    levels.sequence = d.commandSequence.fetch_add(1) + 1;
    levels.epoch = d.appliedGeneration.load();
    QVERIFY(d.postCommand(levels));
    QVERIFY(engine.services.settle());
    QVERIFY(engine.services.advance(10ms));
    QCOMPARE(d.appliedSequence.load(), levels.sequence);
    QCOMPARE(d.commandBatches.load(), batchesBefore + 1);
    QCOMPARE(d.worstBatchTicks.load(), std::uint64_t(batchNs));
    QCOMPARE(d.batchesOverBudget.load(), overBudget);
    QCOMPARE(d.hresult.load() < 0, false);
}

namespace {

// An engine record on virtual time (not started) with one microphone capture in its input plan,
// for limitCycleToCapture called directly.
struct CaptureLimitFixture {
    static constexpr std::uint32_t kChannels = 2;

    CaptureLimitFixture()
        : data(makeEngineData(&privacy, services))
    {
        path = makeInputPath(QString(), 0);
        path->running.store(1);
        path->captureWanted.store(1);
        path->stream->format = host::makeWaveFormat(48000, kChannels, true, 32, 32, false).release();
        path->stream->periodFrames = 240; // two periods are 10 ms
        auto owned = std::make_unique<InputCapture>();
        owned->path = path;
        owned->wasRunning = 1;
        owned->primed = 1;
        auto lane = std::make_unique<InputLane>();
        lane->sourceKey = kMicrophone;
        lane->resampler.phase = 0.0;
        owned->lanes.push_back(std::move(lane));
        capture = owned.get();
        plan.captures.push_back(std::move(owned));
        data->currentInputPlan = &plan;
        data->microphoneSourceKey = kMicrophone;
        data->qpcFrequency = services.clock().qpcFrequency();
    }
    ~CaptureLimitFixture() { data->currentInputPlan = nullptr; }

    void queue(std::uint64_t frames)
    {
        path->captureRing.readPosition.store(0);
        path->captureRing.writePosition.store(frames * kChannels * sizeof(float));
    }
    InputLane &lane() { return *capture->lanes[0]; }
    // Unprimed, with the voice path and the converter at unity, cycles of `block` frames: ready
    // for processDueFrames.
    void prepareCycles(std::uint32_t block)
    {
        zolv::engine::testing::giveOpenVoicePath(*data);
        capture->primed = 0;
        capture->scratch.assign(1100 * kChannels, 0.0f);
        lane().resampler.step = 1.0;
        lane().resampler.phase = 1.0;
        data->nominalBlockFrames.store(block);
    }
    // `packets` packets of `frames` frames each, as the capture thread delivers them.
    void deliver(std::uint32_t frames, int packets = 1)
    {
        const std::vector<float> packet(std::size_t(frames) * kChannels, 0.25f);
        for (int i = 0; i < packets; ++i)
            QVERIFY(path->captureRing.write(reinterpret_cast<const std::uint8_t *>(packet.data()), packet.size() * sizeof(float)));
    }

    host::VirtualServices services{host::VirtualServices::Stepping::Manual, 1000000};
    std::uint8_t privacy = 0;
    EngineDataPtr data;
    std::shared_ptr<InputPath> path;
    InputCapture *capture = nullptr;
    InputPlan plan;
};

// Output frames a lane can make from `queued` input frames when its converter runs `speedUp`
// faster: output k needs floor(phase + k x step x speedUp) input frames.
std::uint32_t framesSupplied(double phase, double step, double speedUp, std::uint64_t queued, std::uint32_t wanted)
{
    for (std::uint32_t k = 0; k < wanted; ++k)
        if (std::floor(phase + double(k) * step * speedUp + 1e-9) > double(queued))
            return k;
    return wanted;
}

} // namespace

void TestEngineThread::shortCaptureHoldsTheCycleBack_data()
{
    QTest::addColumn<std::uint32_t>("frames");
    QTest::addColumn<std::uint32_t>("quantum");
    QTest::addColumn<double>("step");
    QTest::addColumn<std::uint64_t>("queued");
    QTest::addColumn<std::uint32_t>("expected");

    const double mic441 = 44100.0 / 48000.0;
    QTest::newRow("enough queued") << 240u << 1u << 1.0 << std::uint64_t(300) << 240u;
    QTest::newRow("short: what the capture supplies")
        << 240u << 1u << 1.0 << std::uint64_t(100) << framesSupplied(0.0, 1.0, 1.002, 100, 240);
    // At the edge: the cycle's last frame needs input frame 239; one frame less holds that frame back.
    QTest::newRow("exactly enough") << 240u << 1u << 1.0 << std::uint64_t(239) << framesSupplied(0.0, 1.0, 1.002, 239, 240);
    QTest::newRow("one frame short") << 240u << 1u << 1.0 << std::uint64_t(238) << framesSupplied(0.0, 1.0, 1.002, 238, 240);
    QTest::newRow("short: whole quanta only") << 192u << 96u << 1.0 << std::uint64_t(100) << 96u; // 101 possible
    // 215 frames of a 44.1 kHz capture make 236 frames at its nominal step, 235 at its fastest
    // drift correction: the cycle is planned for the fastest.
    QTest::newRow("44.1 kHz capture at its fastest correction")
        << 256u << 1u << mic441 << std::uint64_t(215) << framesSupplied(0.0, mic441, 1.002, 215, 256);
    QTest::newRow("empty capture") << 240u << 1u << 1.0 << std::uint64_t(0) << framesSupplied(0.0, 1.0, 1.002, 0, 240);
}

void TestEngineThread::shortCaptureHoldsTheCycleBack()
{
    QFETCH(std::uint32_t, frames);
    QFETCH(std::uint32_t, quantum);
    QFETCH(double, step);
    QFETCH(std::uint64_t, queued);
    QFETCH(std::uint32_t, expected);

    CaptureLimitFixture fixture;
    fixture.lane().resampler.step = step;
    fixture.queue(queued);
    WasapiAudio::Data &d = *fixture.data;
    QCOMPARE(d.limitCycleToCapture(frames, quantum), expected);
    const bool held = expected < frames;
    QCOMPARE(d.bursts.load(), std::uint64_t(held ? 1 : 0));
    QCOMPARE(d.requestedFramesDeferred.load(), std::uint64_t(frames - expected));
    QCOMPARE(fixture.capture->shortfallDeadline != 0, held);
    if (held) // two device periods (10 ms), under the 20 ms limit
        QCOMPARE(fixture.capture->shortfallDeadline, std::uint64_t(1000000 + 10000000));
    QCOMPARE(d.expiredWaits.load(), std::uint64_t(0));
}

void TestEngineThread::shortCaptureWaitSpansTwoCycles_data()
{
    QTest::addColumn<std::uint32_t>("period");
    QTest::addColumn<int>("waitUs");
    QTest::newRow("5 ms periods: two periods") << 240u << 10000;
    QTest::newRow("10 ms periods: two periods") << 480u << 20000;
    QTest::newRow("longer periods: at most 20 ms") << 1024u << 20000;
    // Two periods would end before the next engine wake, and the cycle the held one handed its frames
    // to would run dry: the wait spans two engine cycles.
    QTest::newRow("2 ms periods: two engine cycles") << 96u << 10000;
}

// A capture short for its whole wait: every cycle within it holds back, the first one after it runs
// in full and counts the expired wait.
void TestEngineThread::shortCaptureWaitSpansTwoCycles()
{
    QFETCH(std::uint32_t, period);
    QFETCH(int, waitUs);
    CaptureLimitFixture fixture;
    fixture.path->stream->periodFrames = period;
    fixture.queue(100);
    WasapiAudio::Data &d = *fixture.data;
    const std::uint32_t supplied = framesSupplied(0.0, 1.0, 1.002, 100, 240);
    QCOMPARE(d.limitCycleToCapture(240, 1), supplied);
    QVERIFY(fixture.services.advance(std::chrono::microseconds(waitUs - 1)));
    QCOMPARE(d.limitCycleToCapture(240, 1), supplied);
    QCOMPARE(d.expiredWaits.load(), std::uint64_t(0));
    QVERIFY(fixture.services.advance(1us));
    QCOMPARE(d.limitCycleToCapture(240, 1), 240u);
    QCOMPARE(d.expiredWaits.load(), std::uint64_t(1));
}

void TestEngineThread::shortCaptureWaitsAtMostTwoPeriods()
{
    CaptureLimitFixture fixture;
    fixture.queue(100);
    WasapiAudio::Data &d = *fixture.data;
    const std::uint32_t supplied = framesSupplied(0.0, 1.0, 1.002, 100, 240);
    QCOMPARE(d.limitCycleToCapture(240, 1), supplied);
    QVERIFY(fixture.services.advance(9999us));
    QCOMPARE(d.limitCycleToCapture(240, 1), supplied); // still within the wait
    QVERIFY(fixture.services.advance(1us));
    QCOMPARE(d.limitCycleToCapture(240, 1), 240u); // the wait expired: the full cycle
    QCOMPARE(d.expiredWaits.load(), std::uint64_t(1));
    QCOMPARE(d.bursts.load(), std::uint64_t(2));
    fixture.queue(300); // caught up: the deadline goes
    QCOMPARE(d.limitCycleToCapture(240, 1), 240u);
    QCOMPARE(fixture.capture->shortfallDeadline, std::uint64_t(0));

    // A capture that is not delivering (stopped, failed or resynchronising) holds nothing back.
    fixture.queue(0);
    fixture.path->resyncMark.store(fixture.capture->seenResyncMark + 1);
    QCOMPARE(d.limitCycleToCapture(240, 1), 240u);
    fixture.path->resyncMark.store(fixture.capture->seenResyncMark);
    fixture.path->lastResult.store(-1);
    QCOMPARE(d.limitCycleToCapture(240, 1), 240u);
    fixture.path->lastResult.store(0);
    // Nor does one still priming: its blocks are silent and consume nothing.
    fixture.capture->primed = 0;
    QCOMPARE(d.limitCycleToCapture(240, 1), 240u);
    QCOMPARE(d.bursts.load(), std::uint64_t(2));
}

// The first paired cycle after the switch from 5 ms pacing owes 240 frames, in blocks of 96, 96 and
// 48: a 2 ms microphone with three packets queued cannot serve that cycle and does not prime in it,
// not even in its later blocks, where what is queued would cover the target; with one more packet
// the next cycle's first block primes, at the target (the surplus cut).
void TestEngineThread::cycleTellsItsBlocksWhatItStillOwes()
{
    CaptureLimitFixture fixture;
    WasapiAudio::Data &d = *fixture.data;
    fixture.prepareCycles(96);
    fixture.path->stream->periodFrames = 96;
    fixture.capture->pairingBlock = 96;
    fixture.deliver(96, 3);
    d.lastQpc = fixture.services.clock().qpc();
    QVERIFY(fixture.services.advance(5ms));
    QVERIFY(d.processDueFrames(std::uint64_t(fixture.services.clock().qpc())));
    QCOMPARE(d.processedFrames.load(), std::uint64_t(240));
    QCOMPARE(fixture.capture->primed, std::uint8_t(0));
    QCOMPARE(d.cycleFramesBeforeBlock, std::uint64_t(0));
    QCOMPARE(d.cycleFramesAfterBlock, std::uint64_t(0));

    fixture.deliver(96);
    QVERIFY(fixture.services.advance(2ms));
    QVERIFY(d.processDueFrames(std::uint64_t(fixture.services.clock().qpc())));
    QCOMPARE(d.processedFrames.load(), std::uint64_t(240 + 96));
    QCOMPARE(fixture.capture->primed, std::uint8_t(1));
    QCOMPARE(fixture.capture->priming.queuedFrames, std::uint64_t(219)); // 97 + 24 + 2 and a packet
    QCOMPARE(fixture.capture->supply.primeSkippedFrames.load(), std::uint64_t(384 - 219));
    QCOMPARE(fixture.capture->supply.rebufferCount.load(), std::uint64_t(0));
}

void TestEngineThread::aStalledEngineLeavesTheMicrophonesBacklogToItsCatchUp_data()
{
    QTest::addColumn<int>("late"); // the engine's cycles after the stall before its packets come
    QTest::newRow("the packets in before the engine's next cycle") << 0;
    QTest::newRow("the packets three cycles late, the queue run dry") << 3;
}

// The whole engine held 40 ms (a loaded machine stops the process): the 1,920 frames it owes come
// back as due frames that it works off 16 a cycle (256 a cycle where 240 are due), and the
// microphone's queue holds those 40 ms. They are what the cycles still take: the capture keeps
// them, primed, and gives them up at the engine's pace: no trim (each would restart the source and
// every output lane it reaches), no underrun, and its queue back where it stood once the engine
// has caught up. When its thread delivers them three cycles late (after the two periods a short
// queue holds a cycle back), the queue runs dry once and primes again on them: what the cycles owe
// is kept at the prime, and is no excess to skip half a second later (what the dry cycles left
// behind is).
void TestEngineThread::aStalledEngineLeavesTheMicrophonesBacklogToItsCatchUp()
{
    QFETCH(int, late);
    CaptureLimitFixture fixture;
    WasapiAudio::Data &d = *fixture.data;
    fixture.prepareCycles(240);
    const auto queued = [&] {
        return (fixture.path->captureRing.writePosition.load() - fixture.path->captureRing.readPosition.load())
            / (CaptureLimitFixture::kChannels * sizeof(float));
    };
    // A packet before each 5 ms cycle, long enough to prime and settle.
    d.lastQpc = fixture.services.clock().qpc();
    const auto cycle = [&](std::chrono::milliseconds after, int packets) {
        fixture.deliver(240, packets);
        QVERIFY(fixture.services.advance(after));
        QVERIFY(d.processDueFrames(std::uint64_t(fixture.services.clock().qpc())));
        QCOMPARE(d.running.load(), std::uint8_t(1));
        // The devices play what the cycle made.
        d.monitorFifo.dropQueued();
        d.liveFifo.dropQueued();
    };
    d.running.store(1);
    for (int i = 0; i < 200; ++i)
        cycle(5ms, 1);
    QCOMPARE(fixture.capture->primed, std::uint8_t(1));
    const std::uint64_t steady = queued();
    const std::uint64_t processedBefore = d.processedFrames.load();
    const auto trims = fixture.capture->supply.backlogTrimCount.load();
    const auto rebuffers = fixture.capture->supply.rebufferCount.load();
    const auto underruns = fixture.capture->supply.underrunFrames.load();
    const std::uint64_t marginBefore = fixture.capture->margin.frames();

    // The stall: 40 ms and eight packets more before the next cycle, which takes 256 frames.
    cycle(45ms, late ? 0 : 9);
    if (!late) {
        QCOMPARE(d.processedFrames.load() - processedBefore, std::uint64_t(256));
        QCOMPARE(queued(), steady + 8 * 240 + 240 - 256);
    }
    // The catch-up: 1,920 - 16 = 1,904 frames owed, 16 more each cycle, 119 cycles (a few more
    // when the short queue held a cycle back).
    std::uint64_t lowest = late ? UINT64_MAX : queued();
    int cycles = 1;
    for (; cycles < 200 && (cycles < 120 || d.engineRemainder >= 1.0); ++cycles) {
        cycle(5ms, cycles < late ? 0 : cycles == late ? 9 + late : 1);
        if (cycles > late)
            lowest = std::min<std::uint64_t>(lowest, queued());
    }
    QCOMPARE(cycles, late ? cycles : 120);
    QVERIFY2(d.engineRemainder < 1.0, qPrintable(QString::number(d.engineRemainder)));
    QCOMPARE(d.processedFrames.load() - processedBefore, std::uint64_t(45 + 5 * (cycles - 1)) * 48);
    QCOMPARE(fixture.capture->supply.backlogTrimCount.load(), trims);
    // A prime keeps up to a period above what it needs, which the settle watch may skip: no more.
    QVERIFY2(fixture.capture->supply.settleSkippedFrames.load() <= 240,
             qPrintable(QString::number(fixture.capture->supply.settleSkippedFrames.load())));
    QCOMPARE(fixture.capture->supply.rebufferCount.load(), rebuffers + (late ? 1 : 0));
    if (!late)
        QCOMPARE(fixture.capture->supply.underrunFrames.load(), underruns);

    QCOMPARE(fixture.capture->primed, std::uint8_t(1));
    // What the engine took beyond the packets is the backlog: the queue stands where it stood (but
    // for a few frames of the drift law's rounding; as much higher as the underrun taught its
    // target), and never fell below that meanwhile.
    const std::uint64_t expected = steady + fixture.capture->margin.frames() - marginBefore;
    const auto off = [expected](std::uint64_t frames) { return std::abs(std::int64_t(frames) - std::int64_t(expected)); };
    QVERIFY2(off(queued()) <= 4, qPrintable(QStringLiteral("%1 queued, %2 expected").arg(queued()).arg(expected)));
    QVERIFY2(lowest + 4 >= expected, qPrintable(QStringLiteral("%1 at the lowest, %2 expected").arg(lowest).arg(expected)));
}

} // namespace test_engine_thread

QTEST_GUILESS_MAIN(test_engine_thread::TestEngineThread)
#include "test_engine_thread.moc"
