/*
 * Sends graph, update, table and audition commands to a command engine and reads back what they
 * changed in its shared data. A command is stamped, filled in and queued, then
 * applyControlCommands works through the queue on the test thread; only the first test submits
 * through a handle while another thread applies. FakeGraph records what the engine asked of it.
 * The checks separate three endings: applied, refused but acknowledged, and fatal, which stops the
 * engine with an error code.
 */
#include "../command_fixture.h"
#include "../fake_graph.h"

#include "core/audio/engine/block/monitor_stage.h"

#include <QTest>

#include <thread>

namespace test_graph_commands {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;
using zolv::engine::private_audio::MonitorStage;

namespace {

// Role ids are derived from the key, so an id found in the engine shows which installation set it:
// key 2 gives 200, 201 and so on, and the first test finds 200 in microphoneSourceKey and 205 in
// liveMixKey. A null graph still counts as an installation; it changes the installed key and needs
// no operation table.
ControlCommand installation(CommandEngine &engine, FakeGraph *graph, std::uint64_t key,
                            MonitorStage *stage = nullptr)
{
    ControlCommand command = engine.stamped(CommandInstallGraph);
    command.newGraph = graph ? graph->graph() : nullptr;
    command.newMonitorStage = stage;
    command.targetKey = key;
    for (std::size_t i = 0; i < kRoleIdCount; ++i)
        command.roleIds[i] = key * 100 + i;
    return command;
}

} // namespace

// Tests with a FakeGraph on the stack end by setting installedGraph to null. The graph is declared
// after the engine and so dies before it, and the engine must not be left pointing at it.
class TestGraphCommands : public QObject
{
    Q_OBJECT

private slots:
    // The maps in the engine data own graphs and stages by key. Applying an installation only
    // queues the displaced graph as retired; it is freed later, on the thread that calls
    // collectRetired, which keeps destructors off the thread that applies commands.
    void aReplacedGraphIsFreedOnTheControlThread()
    {
        CommandEngine engine;
        engine.data->graphCommands = &fakeGraphCommandOperations();
        // A default-constructed id matches no running thread, so the comparison below also proves
        // that the destructor ran at all.
        std::thread::id destroyedOn;
        auto *first = new FakeGraph;
        first->destroyedOn = &destroyedOn;
        auto *second = new FakeGraph;
        engine.data->graphs[1] = ownedFakeGraph(first);
        engine.data->graphStages[1] = std::make_shared<MonitorStage>(64);
        engine.data->graphs[2] = ownedFakeGraph(second);
        auto handle = engine.handle();
        QString error;
        {
            CommandThread thread(*engine.data);
            for (auto [graph, key] : {std::pair{first, 1}, std::pair{second, 2}}) {
                ControlCommand command = installation(engine, graph, std::uint64_t(key));
                QVERIFY2(handle.submitControlCommand(command, error), qPrintable(error));
            }
            QCOMPARE(first->adoptions, 0); // the first installation takes over nothing
            QCOMPARE(second->adoptions, 1);
            QCOMPARE(second->adoptedFromKey, std::uint64_t(1));
            QCOMPARE(engine.data->installedGraphKey.load(), std::uint64_t(2));
            QCOMPARE(engine.data->liveMixKey.load(), std::uint64_t(205));
            QCOMPARE(engine.data->microphoneSourceKey.load(), std::uint64_t(200));
            QCOMPARE(engine.data->retiredGraphs.size(), std::uint64_t(1));

            // After this call the pointer first is dangling, so the remaining checks use only the
            // recorded thread id and the maps.
            handle.collectRetired();
            QCOMPARE(destroyedOn, std::this_thread::get_id());
            QVERIFY(!engine.data->graphs.contains(1));
            QVERIFY(!engine.data->graphStages.contains(1));
            QVERIFY(engine.data->graphs.contains(2));
        }
        engine.data->installedGraph = nullptr;
    }

    // A command without a stage leaves the running stage in place. One that brings a stage makes
    // it current and hands it the predecessor's state, here mix key 7 and the delay line.
    void theMonitorStageTravelsWithTheGraph()
    {
        CommandEngine engine;
        MonitorStage running(64);
        MonitorStage sameLength(64);
        running.mixKey = 7;
        // Remembered before any command runs: equal contents would also fit a copy, while an equal
        // address proves that the buffer itself moved.
        float *runningLine = running.sideDelayLine();
        engine.data->monitorStage = &running;

        QVERIFY(engine.post(installation(engine, nullptr, 1)));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->monitorStage, &running); // no new stage: the installed one stays

        QVERIFY(engine.post(installation(engine, nullptr, 2, &sameLength)));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->monitorStage, &sameLength);
        QCOMPARE(sameLength.mixKey, std::uint64_t(7));
        QCOMPARE(sameLength.sideDelayLine(), runningLine); // handed over by swapping, not copied
        QCOMPARE(engine.data->retiredGraphs.size(), std::uint64_t(1));
    }

    // Without a free slot the old graph cannot be handed over for freeing, so the installation
    // fails as a whole: its sequence is not acknowledged and the last successful key stays
    // installed.
    void aFullGraphRetirementRingStopsTheEngine()
    {
        CommandEngine engine;
        // The non-zero key makes even the first installation retire something, so the loop fills
        // the ring exactly, with graphs 1000, 1, 2 and so on. Starting from no graph would leave
        // one slot free, and the extra installation would succeed.
        engine.data->graphKey = 1000; // an initial graph is installed
        for (std::uint64_t key = 1; key <= kAuxiliaryRetirementSlots; ++key)
            QVERIFY(engine.post(installation(engine, nullptr, key)));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->retiredGraphs.size(), std::uint64_t(kAuxiliaryRetirementSlots));
        const std::uint64_t applied = engine.data->appliedSequence.load();

        QVERIFY(engine.post(installation(engine, nullptr, 65)));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->hresult.load(), E_OUTOFMEMORY);
        QCOMPARE(engine.data->stopFlag.load(), std::uint8_t(1));
        QCOMPARE(engine.data->appliedSequence.load(), applied);
        QCOMPARE(engine.data->installedGraphKey.load(), std::uint64_t(kAuxiliaryRetirementSlots));
    }

    // Each kind is tried three ways: accepted, aimed at a graph key that is not installed, and
    // naming effect 8 while the graph has effect 9. The last two rows show that 0 and 65 staged
    // parameters are both refused.
    void inPlaceUpdatesAreAppliedOrReportedRefused_data()
    {
        QTest::addColumn<quint32>("kind");
        QTest::addColumn<bool>("forOldGraph");
        QTest::addColumn<quint64>("effect");
        QTest::addColumn<int>("stagedEntries");
        QTest::addColumn<bool>("applied");
        for (auto [name, kind] : {std::pair{"bypass", CommandEffectBypass}, std::pair{"parameters", CommandEffectParameters},
                                  std::pair{"denoise", CommandDenoise}}) {
            QTest::addRow("%s applied", name) << quint32(kind) << false << quint64(9) << 3 << true;
            QTest::addRow("%s for an old graph key", name) << quint32(kind) << true << quint64(9) << 3 << false;
            QTest::addRow("%s refused by the graph", name) << quint32(kind) << false << quint64(8) << 3 << false;
        }
        QTest::newRow("parameters without entries") << quint32(CommandEffectParameters) << false << quint64(9) << 0
                                                    << false;
        QTest::newRow("parameters beyond the staging area")
            << quint32(CommandEffectParameters) << false << quint64(9) << 65 << false;
    }

    // A refused update does not stop the engine. Its sequence is acknowledged like that of an
    // applied one, and inPlaceRefusedSequence holds the same number to tell the two apart; 0 there
    // means that nothing was refused.
    void inPlaceUpdatesAreAppliedOrReportedRefused()
    {
        QFETCH(quint32, kind);
        QFETCH(bool, forOldGraph);
        QFETCH(quint64, effect);
        QFETCH(int, stagedEntries);
        QFETCH(bool, applied);
        CommandEngine engine;
        engine.data->graphCommands = &fakeGraphCommandOperations();
        FakeGraph graph;
        graph.effectId = 9;
        QVERIFY(engine.post(installation(engine, &graph, 5)));
        // The count lives in the engine data and not in the command, so it must be in place before
        // applyControlCommands runs.
        engine.data->stagedParameterCount = std::uint32_t(stagedEntries);

        ControlCommand update = engine.stamped(kind);
        update.targetKey = forOldGraph ? 4 : 5;
        update.effectId = effect;
        update.denoiseStrength = 0.5f;
        update.residualAttenuationDb = 6.0f;
        QVERIFY(engine.post(update));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->appliedSequence.load(), update.sequence);
        QCOMPARE(engine.data->inPlaceRefusedSequence.load(), applied ? std::uint64_t(0) : update.sequence);
        QCOMPARE(graph.updates, applied ? 1 : 0);
        QCOMPARE(engine.data->hresult.load(), 0);
        engine.data->installedGraph = nullptr;
    }

    void brokenLevelAndLimiterTablesStopTheEngine_data()
    {
        QTest::addColumn<quint32>("kind");
        QTest::addColumn<bool>("withGraph");
        QTest::addColumn<quint64>("entries");
        QTest::addColumn<bool>("applied");
        QTest::newRow("levels matching the graph") << quint32(CommandMixLevels) << true << quint64(2) << true;
        QTest::newRow("levels with another channel count") << quint32(CommandMixLevels) << true << quint64(3)
                                                           << false;
        QTest::newRow("levels without a graph") << quint32(CommandMixLevels) << false << quint64(2) << false;
        QTest::newRow("toggles the graph has") << quint32(CommandLimiterToggles) << true << quint64(2) << true;
        QTest::newRow("more toggles than limiters") << quint32(CommandLimiterToggles) << true << quint64(3) << false;
        QTest::newRow("toggles beyond the list") << quint32(CommandLimiterToggles) << true << quint64(6) << false;
    }

    void brokenLevelAndLimiterTablesStopTheEngine()
    {
        QFETCH(quint32, kind);
        QFETCH(bool, withGraph);
        QFETCH(quint64, entries);
        QFETCH(bool, applied);
        CommandEngine engine;
        engine.data->graphCommands = &fakeGraphCommandOperations();
        FakeGraph graph;
        graph.channelIds = {11, 12};
        graph.limiters = 2;
        if (withGraph)
            QVERIFY(engine.post(installation(engine, &graph, 5)));
        ControlCommand update = engine.stamped(kind);
        // One count serves both tables, so the same rows fit either kind. The loop stops at the
        // array's capacity, however large the announced count. Ids 11 and 12 are the graph's
        // channels; a third entry gets 13, which the graph does not have.
        update.channelLevelCount = entries;
        for (std::uint64_t i = 0; i < entries && i < kChannelLevelEntries; ++i)
            update.channelLevels[i].id = 11 + i;
        update.limiterToggleCount = entries;
        QVERIFY(engine.post(update));
        // A command queued behind the tested one shows whether the engine carries on. Normally it
        // moves the sequence to update.sequence + 1. After a failure it is the one command left in
        // the ring, as the broken one was taken out but never acknowledged.
        QVERIFY(engine.post(engine.stamped(CommandStopAllEffects)));
        engine.data->applyControlCommands();
        if (applied) {
            QCOMPARE(engine.data->hresult.load(), 0);
            QCOMPARE(engine.data->appliedSequence.load(), update.sequence + 1);
        } else {
            // A broken command contract, not exhaustion.
            QCOMPARE(engine.data->hresult.load(), E_INVALIDARG);
            QCOMPARE(engine.data->nonDeviceFailure.load(), std::uint8_t(1));
            QCOMPARE(engine.data->stopFlag.load(), std::uint8_t(1));
            QCOMPARE(engine.data->appliedSequence.load(), update.sequence - 1);
            QCOMPARE(engine.data->commandRing.size(), std::uint64_t(1));
        }
        engine.data->installedGraph = nullptr;
    }

    // Lane 0 carries the monitored mix 1 and lane 1 carries mix 2. A lane resets only if its mix
    // is listed and the new graph did not retain it; the stage follows mix 1 alone. The last row
    // lists 2 before 1, so list order must not matter.
    void anInstallationClearsOnlyListedMixesItDidNotKeep_data()
    {
        QTest::addColumn<QList<quint64>>("cleared");
        QTest::addColumn<QList<quint64>>("retained");
        QTest::addColumn<bool>("stageReset");
        QTest::addColumn<quint64>("mainResets");
        QTest::addColumn<quint64>("otherResets");
        QTest::newRow("nothing listed") << QList<quint64>{} << QList<quint64>{} << false << 0ull << 0ull;
        QTest::newRow("monitored mix lost") << QList<quint64>{1} << QList<quint64>{} << true << 1ull << 0ull;
        QTest::newRow("monitored mix kept") << QList<quint64>{1} << QList<quint64>{1} << false << 0ull << 0ull;
        QTest::newRow("another lane's mix lost") << QList<quint64>{2} << QList<quint64>{} << false << 0ull << 1ull;
        QTest::newRow("both lost") << QList<quint64>{2, 1} << QList<quint64>{} << true << 1ull << 1ull;
    }

    void anInstallationClearsOnlyListedMixesItDidNotKeep()
    {
        QFETCH(QList<quint64>, cleared);
        QFETCH(QList<quint64>, retained);
        QFETCH(bool, stageReset);
        QFETCH(quint64, mainResets);
        QFETCH(quint64, otherResets);
        CommandEngine engine;
        engine.data->graphCommands = &fakeGraphCommandOperations();
        BarePlan plan({{1, true}, {2, false}});
        engine.data->currentOutputPlan = plan.plan.get();
        MonitorStage stage(64);
        // A reset sets armed to 1, so it has to start at 0 for a reset to show.
        stage.armed = 0;
        engine.data->monitorStage = &stage;
        FakeGraph graph;
        graph.retainedMixes.assign(retained.begin(), retained.end());

        ControlCommand command = installation(engine, &graph, 5);
        command.clearedMixCount = std::uint32_t(cleared.size());
        for (qsizetype i = 0; i < cleared.size(); ++i)
            command.clearedMixIds[std::size_t(i)] = cleared[i];
        QVERIFY(engine.post(command));
        engine.data->applyControlCommands();
        QCOMPARE(stage.armed, std::uint8_t(stageReset));
        QCOMPARE(plan.resets(0), mainResets);
        QCOMPARE(plan.resets(1), otherResets);
        engine.data->installedGraph = nullptr;
    }

    // With no output plan, a restart shows as a direct ring's write position going back to 0. Both
    // restart flags are set, yet only the live ring restarts: key 5 makes the live mix 505, which
    // is listed, while the monitor mix is not and keeps position 100.
    void withoutAPlanTheDirectOutputsRestartForLostMixes()
    {
        CommandEngine engine;
        engine.data->monitorFifo.writePosition = 100;
        engine.data->liveFifo.writePosition = 100;
        ControlCommand command = installation(engine, nullptr, 5); // monitor mix 500, live mix 505
        command.restartMonitorLanes = 1;
        command.restartOtherLanes = 1;
        command.clearedMixCount = 1;
        command.clearedMixIds[0] = 505;
        QVERIFY(engine.post(command));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->monitorFifo.writePosition.load(), std::uint64_t(100));
        QCOMPARE(engine.data->liveFifo.writePosition.load(), std::uint64_t(0));
    }

    // Applying the request only records the key and mode. The current key stays 0, so the audition
    // has not begun at this point.
    void anAuditionRequestIsStored()
    {
        CommandEngine engine;
        ControlCommand command = engine.stamped(CommandEffectAudition);
        command.targetKey = 77;
        command.mode = 3;
        command.restartMonitorLanes = 0;
        QVERIFY(engine.post(command));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->auditionRequestedKey, std::uint64_t(77));
        QCOMPARE(engine.data->auditionRequestedMode, 3);
        QCOMPARE(engine.data->auditionCurrentKey, std::uint64_t(0));
    }
};

} // namespace test_graph_commands

QTEST_GUILESS_MAIN(test_graph_commands::TestGraphCommands)
#include "test_graph_commands.moc"
