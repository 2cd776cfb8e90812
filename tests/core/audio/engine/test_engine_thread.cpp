#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/fixture_hooks.h"
#include "fake_session_graph.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/vocabulary/wave_format.h"

#include <QtTest>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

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
        return true;
    }

    std::mutex mutex;
    std::vector<Tick> ticks;
};

} // namespace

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
    // One microphone capture and the main monitor output, both on 48-frame (1 ms) device periods.
    VirtualEngine engine;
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

QTEST_GUILESS_MAIN(TestEngineThread)
#include "test_engine_thread.moc"
