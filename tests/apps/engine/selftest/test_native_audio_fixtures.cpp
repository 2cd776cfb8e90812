#include "apps/engine/selftest/fixtures/engine_thread_hooks.h"
#include "apps/engine/selftest/fixtures/fixture_threads.h"
#include "apps/engine/selftest/ring_fixture_engine.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/session_graph.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/virtual_services.h"

#include <QElapsedTimer>
#include <QTest>

#include <chrono>
#include <thread>

// The self-tests' fixtures that steer or stand in for the engine's threads, checked on their own.

namespace test_native_audio_fixtures {

using namespace zolv::engine;
using namespace zolv::engine::selftest;
using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<zolv::session::SessionGraph> graphWithMixes(std::initializer_list<std::uint64_t> mixes)
{
    zolv::session::GraphSpec spec;
    for (const std::uint64_t id : mixes) {
        zolv::session::GraphMix mix;
        mix.id = id;
        spec.mixes.push_back(mix);
    }
    return zolv::session::SessionGraph::create(spec, 48000, 1024);
}

// Engine data on a virtual clock that nothing runs: the hooks are called by hand, as the engine
// thread would call them.
struct HookedEngine {
    HookedEngine() : data(makeEngineData(&privacy, services))
    {
        data->qpcFrequency = services.clock().qpcFrequency();
    }
    // The engine has plans and a graph of its own (the hooks wait for them).
    void givePlans()
    {
        data->installedGraph = graph.get();
        data->currentInputPlan = &ownInputPlan;
        data->currentOutputPlan = &ownOutputPlan;
    }
    ~HookedEngine()
    {
        data->installedGraph = nullptr;
        data->currentInputPlan = nullptr;
        data->currentOutputPlan = nullptr;
    }
    std::uint8_t privacy = 0;
    VirtualServices services;
    std::unique_ptr<zolv::session::SessionGraph> graph = graphWithMixes({20, 21});
    InputPlan ownInputPlan;
    OutputPlan ownOutputPlan;
    EngineDataPtr data;
};

qint64 nowNs(VirtualServices &services)
{
    return services.clock().nanoseconds();
}

// Polls `holds` for up to two seconds.
template <typename Condition>
bool within2s(Condition holds)
{
    QElapsedTimer timer;
    timer.start();
    while (!holds()) {
        if (timer.elapsed() > 2000)
            return holds();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

class TestNativeAudioFixtures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void planSwapWaitsForTheEnginesPlans();
    void planSwapStallsFromTheFirstFastBlock_data();
    void planSwapStallsFromTheFirstFastBlock();
    void inputStallOpensOnceAndClosesAfter40ms();
    void commandOnlyThreadAppliesAndRendersAttachedSources();
    void threadCpuTimeCountsThisThreadsWork();
};

void TestNativeAudioFixtures::initTestCase()
{
    processDiscoverySelection().beginRegressionInstall();
    processDiscoverySelection().completeRegressionInstall();
    QVERIFY(regressionDiscoveryInstalled());
}

void TestNativeAudioFixtures::planSwapWaitsForTheEnginesPlans()
{
    HookedEngine engine;
    PlanSwapProbe probe;
    QVERIFY(planSwapAfterCommands(*engine.data, &probe));
    QVERIFY(!probe.swapped);
    engine.givePlans();
    engine.data->currentOutputPlan = nullptr; // one plan is not enough
    QVERIFY(planSwapAfterCommands(*engine.data, &probe));
    QVERIFY(!probe.swapped);
    engine.givePlans();
    QVERIFY(planSwapAfterCommands(*engine.data, &probe));
    QVERIFY(probe.swapped);
    QCOMPARE(engine.data->currentInputPlan, &probe.inputPlan);
    QCOMPARE(engine.data->currentOutputPlan, &probe.outputPlan);
    // Once only: plans the engine takes on later stay.
    engine.givePlans();
    QVERIFY(planSwapAfterCommands(*engine.data, &probe));
    QCOMPARE(engine.data->currentInputPlan, &engine.ownInputPlan);
    // The tick does nothing before the swap, even on a fast block.
    PlanSwapProbe idle;
    engine.data->nominalBlockFrames.store(48);
    engine.data->lastBlockFrames.store(30);
    QVERIFY(planSwapTick(*engine.data, &idle));
    QVERIFY(!idle.sawFastBlock);
    QCOMPARE(idle.stalledTicks, 0);
}

void TestNativeAudioFixtures::planSwapStallsFromTheFirstFastBlock_data()
{
    QTest::addColumn<QList<int>>("nominal"); // per tick
    QTest::addColumn<QList<int>>("last");
    QTest::addColumn<QList<int>>("fallback");
    QTest::addColumn<int>("stalledTicks");
    QTest::addColumn<int>("largestFastBlock");
    QTest::addColumn<bool>("finished");
    QTest::newRow("an empty block before the first fast one is not stalled")
        << QList<int>{48, 48, 48} << QList<int>{0, 40, 0} << QList<int>{0, 0, 0} << 2 << 40 << false;
    QTest::newRow("fallback with a long block ends the loop")
        << QList<int>{48, 48, 240} << QList<int>{48, 12, 240} << QList<int>{0, 0, 1} << 2 << 48 << true;
    QTest::newRow("a nominal change without the fallback keeps running")
        << QList<int>{48, 240, 240} << QList<int>{20, 240, 48} << QList<int>{0, 0, 1} << 1 << 20 << false;
    QTest::newRow("the fallback without a fast block first keeps running")
        << QList<int>{240} << QList<int>{240} << QList<int>{1} << 0 << 0 << false;
    QTest::newRow("a block of 49 frames is not fast") << QList<int>{48, 48} << QList<int>{49, 0} << QList<int>{0, 0}
                                                      << 0 << 0 << false;
}

void TestNativeAudioFixtures::planSwapStallsFromTheFirstFastBlock()
{
    QFETCH(QList<int>, nominal);
    QFETCH(QList<int>, last);
    QFETCH(QList<int>, fallback);
    QFETCH(int, stalledTicks);
    QFETCH(int, largestFastBlock);
    QFETCH(bool, finished);
    HookedEngine engine;
    PlanSwapProbe probe;
    probe.swapped = true;
    bool running = true;
    const qint64 before = nowNs(engine.services);
    for (qsizetype i = 0; i < nominal.size() && running; ++i) {
        engine.data->nominalBlockFrames.store(std::uint32_t(nominal[i]));
        engine.data->lastBlockFrames.store(std::uint32_t(last[i]));
        engine.data->fastMonitorTimingFallback.store(std::uint8_t(fallback[i]));
        running = planSwapTick(*engine.data, &probe);
    }
    QCOMPARE(probe.stalledTicks, stalledTicks);
    QCOMPARE(probe.largestFastBlock, std::uint32_t(largestFastBlock));
    QCOMPARE(probe.finished, finished);
    QCOMPARE(running, !finished);
    QCOMPARE(waitAny(std::array<WaitHandle *, 1>{&probe.finishedEvent}, 0), finished ? kWaitObject0 : kWaitTimeout);
    // Each stalled tick was a 6 ms late wake on the engine's clock.
    QCOMPARE(nowNs(engine.services) - before, qint64(stalledTicks) * 6000000);
}

void TestNativeAudioFixtures::inputStallOpensOnceAndClosesAfter40ms()
{
    HookedEngine engine;
    InputStallProbe probe;
    probe.plan = std::make_shared<InputPlan>();
    probe.input = std::make_shared<InputPath>(QString(), 0);
    auto group = std::make_unique<InputCapture>();
    probe.group = group.get();
    group->supply.underrunFrames.store(77);
    const std::uint8_t bytes[64]{};
    QVERIFY(probe.input->captureRing.write(bytes, sizeof bytes));

    QVERIFY(inputStallTick(*engine.data, &probe)); // no plan yet: nothing
    QVERIFY(inputStallAfterCommands(*engine.data, &probe));
    QVERIFY(!probe.planInstalled); // the engine has no plans of its own yet
    engine.givePlans();
    QVERIFY(inputStallAfterCommands(*engine.data, &probe));
    QVERIFY(probe.planInstalled);
    QCOMPARE(engine.data->currentInputPlan, probe.plan.get());
    QCOMPARE(engine.data->currentOutputPlan, &engine.ownOutputPlan);

    // The window waits for both the primed group and the playing cue.
    group->primed = 1;
    QVERIFY(inputStallTick(*engine.data, &probe));
    QVERIFY(!probe.started);
    group->primed = 0;
    engine.data->effectSlots[0].active = 1;
    QVERIFY(inputStallTick(*engine.data, &probe));
    QVERIFY(!probe.started);
    QCOMPARE(probe.input->captureRing.queued(), 64u);

    group->primed = 1;
    engine.data->processedFrames.store(4800);
    engine.data->effectSlots[0].position = 960;
    QVERIFY(inputStallTick(*engine.data, &probe));
    QVERIFY(probe.started);
    QCOMPARE(probe.input->captureRing.queued(), 0u);
    QCOMPARE(probe.processedFramesBefore, 4800u);
    QCOMPARE(probe.cueBefore, 960u);

    // Drained once: what the capture brings later stays.
    QVERIFY(probe.input->captureRing.write(bytes, sizeof bytes));
    engine.services.clock().advance(39999us);
    engine.data->processedFrames.store(6672);
    QVERIFY(inputStallTick(*engine.data, &probe));
    QVERIFY(!probe.done);
    QCOMPARE(probe.input->captureRing.queued(), 64u);
    engine.services.clock().advance(1us);
    engine.data->effectSlots[0].position = 4800;
    QVERIFY(!inputStallTick(*engine.data, &probe));
    QVERIFY(probe.done);
    QCOMPARE(probe.elapsedUs, 40000);
    QCOMPARE(probe.processedFramesAfter, 6672u);
    QCOMPARE(probe.cueAfter, 4800u);
    QCOMPARE(probe.underrunFrames, 77u);
    QCOMPARE(waitAny(std::array<WaitHandle *, 1>{&probe.doneEvent}, 0), kWaitObject0);
}

void TestNativeAudioFixtures::commandOnlyThreadAppliesAndRendersAttachedSources()
{
    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy);
    Event stop(EventReset::Manual);
    data->stopEvent = &stop;
    data->commandEvent = std::make_unique<Event>(EventReset::Automatic);
    data->voiceChain = std::make_shared<zolv::audio::VoiceChain>(48000);
    data->appliedGeneration.store(kRingFixtureGeneration);
    data->running.store(1);
    std::atomic<std::uint32_t> renders{0};
    Thread thread = startCommandOnlyEngineThread(*data, renders);
    QVERIFY(thread.joinable());
    struct JoinAtExit {
        Event &stop;
        Thread &thread;
        ~JoinAtExit()
        {
            stop.set();
            if (thread.joinable())
                thread.join();
        }
    } joinAtExit{stop, thread};

    // No source attached: commands are applied, nothing rendered.
    ControlCommand settings = ringCommand(CommandMixSettings, 1);
    settings.settings.monitor.master = 0.5f;
    QVERIFY(data->postCommand(settings));
    QVERIFY(within2s([&] { return data->appliedSequence.load() == 1; }));
    QCOMPARE(renders.load(), 0u);

    ExternalMusic music;
    ExternalMusic system;
    data->musicSource = &music;
    data->systemSource = &system;
    QVERIFY(data->postCommand(ringCommand(CommandMixSettings, 2)));
    QVERIFY(within2s([&] { return renders.load() == 2; }));
    QCOMPARE(data->appliedSequence.load(), 2u);

    stop.set();
    QVERIFY(thread.join());
    QCOMPARE(data->running.load(), 0);
    data->musicSource = nullptr;
    data->systemSource = nullptr;
}

void TestNativeAudioFixtures::threadCpuTimeCountsThisThreadsWork()
{
    const std::uint64_t before = threadCpuTime100ns();
    QVERIFY(before > 0);
    // About 20 ms of work; a sleep of the same length would not count.
    volatile double sink = 0.0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20)
        for (int i = 0; i < 10000; ++i)
            sink = sink + 1e-9 * i;
    const std::uint64_t worked = threadCpuTime100ns() - before;
    std::this_thread::sleep_for(20ms);
    const std::uint64_t slept = threadCpuTime100ns() - before - worked;
    QVERIFY2(worked >= 100000, qPrintable(QString::number(worked))); // 10 ms or more
    QVERIFY2(slept < 50000, qPrintable(QString::number(slept)));
}

} // namespace test_native_audio_fixtures

QTEST_GUILESS_MAIN(test_native_audio_fixtures::TestNativeAudioFixtures)

#include "test_native_audio_fixtures.moc"
