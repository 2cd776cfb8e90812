/*
 * Runs the engine's command intake on the test thread, with no command thread, so the result of a
 * pass can be read at once. A test posts ControlCommand records into the ring of a CommandEngine,
 * calls applyControlCommands() and then looks at the applied sequence, the acknowledgement event,
 * the outcome mailbox and the lane counters. The lanes come from a BarePlan that the engine record
 * reaches through a raw pointer, so the plan has to stay alive while commands are applied.
 */
#include "../command_fixture.h"

#include "fixtures/allocation_counter.h"

#include <QTest>

namespace test_command_intake {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;

// Qt Test calls a slot once for each row of its matching _data slot. The fixtures are locals, so
// each row starts with a new engine record whose applied sequence is 0.
class TestCommandIntake : public QObject
{
    Q_OBJECT

private slots:
    // A command passes only if its epoch equals the applied generation and its sequence is above
    // the applied one. With 5 and 10 applied, the rows post (4, 11), (6, 11), (5, 10) and (5, 9),
    // each breaking one half of the rule.
    void staleOrReplayedCommandsAreDroppedWithoutTrace_data()
    {
        QTest::addColumn<int>("generationOffset");
        QTest::addColumn<int>("sequenceOffset");
        QTest::newRow("older generation") << -1 << 1;
        QTest::newRow("newer generation") << 1 << 1;
        QTest::newRow("same sequence again") << 0 << 0;
        QTest::newRow("older sequence") << 0 << -1;
    }

    void staleOrReplayedCommandsAreDroppedWithoutTrace()
    {
        QFETCH(int, generationOffset);
        QFETCH(int, sequenceOffset);
        CommandEngine engine;
        engine.data->appliedGeneration = 5;
        engine.data->appliedSequence = 10;
        BarePlan plan({{1, true}});
        engine.data->currentOutputPlan = plan.plan.get();

        // The command asks for a lane restart and an outcome, so a drop that went only half way
        // would show in the counter or the mailbox.
        ControlCommand dropped;
        dropped.kind = CommandEmergencyMute;
        dropped.restartMonitorLanes = 1;
        dropped.outcomeRequested = 1;
        dropped.epoch = std::uint64_t(5 + generationOffset);
        dropped.sequence = std::uint64_t(10 + sequenceOffset);
        // Posting succeeds even for a stale command: the filter sits where commands are applied,
        // not where they enter the ring.
        QVERIFY(engine.post(dropped));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->appliedSequence.load(), std::uint64_t(10));
        QVERIFY(!engine.acknowledged());
        QVERIFY(engine.data->outcomeMailbox.empty());
        QCOMPARE(plan.resets(0), std::uint64_t(0));

        // The next command of the current generation is applied.
        ControlCommand current = dropped;
        // Only epoch and sequence change, so the single lane reset that follows shows that these
        // two fields alone caused the drop.
        current.epoch = 5;
        current.sequence = 11;
        QVERIFY(engine.post(current));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->appliedSequence.load(), std::uint64_t(11));
        QVERIFY(engine.acknowledged());
        QCOMPARE(plan.resets(0), std::uint64_t(1));
    }

    void anEmptyRingReturnsWithoutAcknowledgement()
    {
        CommandEngine engine;
        engine.data->applyControlCommands();
        QVERIFY(!engine.acknowledged());
        QCOMPARE(engine.data->appliedSequence.load(), std::uint64_t(0));
    }

    // One stop rule for the intake, the submitter and the confirmations: a set cancel record or a
    // signalled stop event, whichever exists.
    void aStopConsumesExactlyOneCommand_data()
    {
        // The expected answer is true when the cancel record has its flag set or the stop event is
        // signalled. A record without the flag neither stops the engine nor hides a signalled
        // event.
        QTest::addColumn<bool>("cancelRecord");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<bool>("stopEvent");
        QTest::addColumn<bool>("stops");
        QTest::newRow("stop event") << false << false << true << true;
        QTest::newRow("cancelled preparation") << true << true << false << true;
        QTest::newRow("stop event beside a cancel record not set") << true << false << true << true;
        QTest::newRow("a cancel record not set, no stop") << true << false << false << false;
    }

    void aStopConsumesExactlyOneCommand()
    {
        QFETCH(bool, cancelRecord);
        QFETCH(bool, cancelled);
        QFETCH(bool, stopEvent);
        QFETCH(bool, stops);
        CommandEngine engine;
        if (cancelRecord) {
            engine.data->preparationCancel = std::make_shared<AudioStopContext>();
            engine.data->preparationCancel->flags = cancelled ? AudioStopContext::kCancelRequested : 0;
        }
        if (stopEvent)
            engine.data->stopEvent->set();
        QCOMPARE(engine.data->stopRequested(), stops);
        for (int i = 0; i < 3; ++i)
            QVERIFY(engine.post(engine.stamped(CommandStopAllEffects)));
        engine.data->applyControlCommands();
        // On a stop, one of the three commands is taken out but not applied, which leaves 2 in the
        // ring and sequence 0. Otherwise one call drains all three and ends at sequence 3.
        QCOMPARE(engine.data->commandRing.size(), std::uint64_t(stops ? 2 : 0));
        QCOMPARE(engine.data->appliedSequence.load(), std::uint64_t(stops ? 0 : 3));
        QCOMPARE(engine.acknowledged(), !stops);
    }

    // The tail follows the work specific to a kind, and kinds 23 and 99 show that it runs even
    // when there is none. Status is compared only in rows that ask for an outcome: 0 for mix
    // settings that change nothing, 1 for a monitor restart or for output bindings.
    void theTailRestartsLanesReportsAndAcknowledges_data()
    {
        QTest::addColumn<quint32>("kind");
        QTest::addColumn<bool>("monitor");
        QTest::addColumn<bool>("others");
        QTest::addColumn<bool>("outcome");
        QTest::addColumn<quint32>("status");
        QTest::newRow("unknown kind, monitor lanes") << quint32(23) << true << false << false << 0u;
        QTest::newRow("unknown kind, other lanes") << quint32(99) << false << true << false << 0u;
        QTest::newRow("mix settings without flags") << quint32(CommandMixSettings) << false << false << true << 0u;
        QTest::newRow("mix settings restarting the monitor") << quint32(CommandMixSettings) << true << false << true
                                                             << 1u;
        QTest::newRow("output bindings") << quint32(CommandOutputBindings) << false << false << true << 1u;
        QTest::newRow("emergency mute, both") << quint32(CommandEmergencyMute) << true << true << false << 0u;
    }

    void theTailRestartsLanesReportsAndAcknowledges()
    {
        QFETCH(quint32, kind);
        QFETCH(bool, monitor);
        QFETCH(bool, others);
        QFETCH(bool, outcome);
        QFETCH(quint32, status);
        CommandEngine engine;
        // Lane 0 is the main lane and follows restartMonitorLanes; the other two follow
        // restartOtherLanes. Having two of them catches a restart that ends at the first match.
        BarePlan plan({{1, true}, {2, false}, {3, false}});
        engine.data->currentOutputPlan = plan.plan.get();
        // The test never writes the masks, so they must be computed from the slots while the
        // command is applied: slot 2 gives bit 2 of occupiedSlotMask, and cue 4 gives bit 8 of
        // playingCueMask.
        engine.data->effectSlots[2].active = 1;
        engine.data->effectSlots[2].cueIndex = 4;

        ControlCommand command = engine.stamped(kind);
        command.settings = engine.data->mixSettings; // no change of settings
        command.restartMonitorLanes = monitor;
        command.restartOtherLanes = others;
        command.outcomeRequested = outcome;
        QVERIFY(engine.post(command));
        engine.data->applyControlCommands();

        QCOMPARE(plan.resets(0), std::uint64_t(monitor));
        QCOMPARE(plan.resets(1), std::uint64_t(others));
        QCOMPARE(plan.resets(2), std::uint64_t(others));
        QCOMPARE(engine.data->appliedSequence.load(), command.sequence);
        QVERIFY(engine.acknowledged());
        QCOMPARE(engine.data->occupiedSlotMask.load(), std::uint8_t(1 << 2));
        QCOMPARE(engine.data->playingCueMask.load(), std::uint64_t(1) << 8);
        ControlOutcome received;
        // The pop must fail when no outcome was requested, since an unread outcome would block the
        // next command that needs the mailbox.
        QCOMPARE(engine.data->outcomeMailbox.pop(received), outcome);
        if (outcome) {
            QCOMPARE(received.status, status);
            QCOMPARE(received.sequence, command.sequence);
            QCOMPARE(received.generation, std::uint64_t(1));
        }
    }

    void aFullOutcomeMailboxStopsTheEngineUnacknowledged()
    {
        CommandEngine engine;
        // One unread outcome fills the mailbox, so the command below cannot report its own. That
        // is treated as an engine failure: the error is latched, and both the stop flag and the
        // stop event are set.
        QVERIFY(engine.data->outcomeMailbox.push(ControlOutcome{}));
        ControlCommand command = engine.stamped(CommandMixSettings);
        command.settings = engine.data->mixSettings;
        command.outcomeRequested = 1;
        QVERIFY(engine.post(command));
        QVERIFY(engine.post(engine.stamped(CommandStopAllEffects)));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->hresult.load(), E_OUTOFMEMORY);
        QCOMPARE(engine.data->nonDeviceFailure.load(), std::uint8_t(1));
        QCOMPARE(engine.data->stopFlag.load(), std::uint8_t(1));
        QVERIFY(engine.data->stopEvent->isSignalled());
        QCOMPARE(engine.safetyMute, std::uint8_t(1)); // no owner state: the outputs are muted directly
        QCOMPARE(engine.data->appliedSequence.load(), std::uint64_t(0));
        QVERIFY(!engine.acknowledged());
        // The failing command has left the ring and the pass ended there, so the second one is
        // still queued.
        QCOMPARE(engine.data->commandRing.size(), std::uint64_t(1));
    }

    // State 1 is pending, 2 completed and 3 completed on a failed engine. An HRESULT fails when it
    // is negative, so 1 still counts as healthy while E_FAIL does not.
    void aDirectCommandCompletesWithItsSnapshot_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("state");
        QTest::newRow("healthy engine") << 0 << 2;
        QTest::newRow("success with information") << 1 << 2;
        QTest::newRow("failed engine") << int(E_FAIL) << 3;
    }

    void aDirectCommandCompletesWithItsSnapshot()
    {
        QFETCH(int, result);
        QFETCH(int, state);
        CommandEngine engine;
        BarePlan plan({{1, true}, {2, false}});
        plan.path(1).laneResetCounter = 7;
        engine.data->currentOutputPlan = plan.plan.get();
        engine.data->hresult = result;

        // Both commands are stamped before either is posted, giving sequences 1 and 2. The direct
        // request waits for 2, so applying 1 must not complete it.
        ControlCommand other = engine.stamped(CommandStopAllEffects);
        ControlCommand safety = engine.stamped(CommandAudioSafety);
        safety.settings = engine.data->mixSettings;
        safety.restartMonitorLanes = safety.restartOtherLanes = 1;
        engine.data->directSequence = safety.sequence;
        engine.data->directState = 1;
        QVERIFY(engine.post(other));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->directState.load(), 1); // another command's tail leaves it pending
        QVERIFY(engine.post(safety));
        engine.data->applyControlCommands();

        QCOMPARE(engine.data->directState.load(), state);
        // The snapshot is taken after the safety command's own lane restarts: path 0 goes from 0
        // to 1, and path 1 from the preset 7 to 8.
        const DirectCompletion &completion = engine.data->directCompletion;
        QCOMPARE(completion.pathCount, 2u);
        QCOMPARE(completion.paths[0].path, &plan.path(0));
        QCOMPARE(completion.paths[0].laneResetCounter, std::uint64_t(1));
        QCOMPARE(completion.paths[1].laneResetCounter, std::uint64_t(8));
    }

    // The release needs a graph as well as the plans. The first command finds neither graph nor
    // input plan, the second only lacks the graph, and the third finds everything in place.
    void aSessionOnlyEngineReleasesItsRoutingOnce()
    {
        CommandEngine engine;
        engine.data->sessionOnly = 1;
        BarePlan plan({{1, true}});
        auto inputs = std::make_shared<InputPlan>();
        inputs->paths.push_back(makeInputPath(QString(), 0));
        inputs->paths.back()->wakeEvent = std::make_unique<Event>(EventReset::Automatic);
        int graph = 0;
        engine.data->currentOutputPlan = plan.plan.get();

        // Without a graph nothing is released.
        QVERIFY(engine.post(engine.stamped(CommandStopAllEffects)));
        engine.data->applyControlCommands();
        engine.data->currentInputPlan = inputs.get();
        QVERIFY(engine.post(engine.stamped(CommandStopAllEffects)));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->sessionRoutingReady.load(), std::uint8_t(0));
        QCOMPARE(plan.path(0).startFlag.load(), std::uint8_t(0));

        // The address of a local int serves as the graph, so this path may test the pointer but
        // not read through it. It is cleared before the record is destroyed.
        engine.data->installedGraph = reinterpret_cast<zolv::session::SessionGraph *>(&graph);
        engine.data->routingReleasedFrames = 99;
        QVERIFY(engine.post(engine.stamped(CommandStopAllEffects)));
        engine.data->applyControlCommands();
        QCOMPARE(engine.data->sessionRoutingReady.load(), std::uint8_t(1));
        QCOMPARE(plan.path(0).startFlag.load(), std::uint8_t(1));
        QCOMPARE(inputs->paths[0]->captureWanted.load(), std::uint8_t(1));
        QVERIFY(inputs->paths[0]->wakeEvent->tryAcquire());
        QCOMPARE(engine.data->routingReleasedFrames.load(), std::uint64_t(0));

        // Once per run: a path stopped later is not started again.
        plan.path(0).startFlag = 0;
        QVERIFY(engine.post(engine.stamped(CommandStopAllEffects)));
        engine.data->applyControlCommands();
        QCOMPARE(plan.path(0).startFlag.load(), std::uint8_t(0));
        engine.data->installedGraph = nullptr;
    }

    void applyingCommandsAllocatesNothing()
    {
        CommandEngine engine;
        BarePlan plan({{1, true}, {2, false}});
        engine.data->currentOutputPlan = plan.plan.get();
        const float clip[8] = {};
        std::vector<ControlCommand> commands;
        for (std::uint32_t kind : std::initializer_list<std::uint32_t>{CommandMixSettings, CommandEmergencyMute, CommandPlayEffect, CommandStopEffectSlot,
                                   CommandStopAllEffects, CommandEffectBypass, CommandEffectParameters,
                                   CommandDenoise, CommandEffectAudition, CommandMonitorCopyPolicy,
                                   CommandAudioSafety, CommandKind(23)}) {
            ControlCommand command = engine.stamped(kind);
            command.settings = engine.data->mixSettings;
            command.settings.emergency = kind == CommandAudioSafety;
            command.effectSlot.pcm = clip;
            command.effectSlot.end = 8;
            command.effectSlot.active = 1;
            command.effectSlot.retireId = command.sequence;
            command.restartMonitorLanes = 1;
            // Nobody reads the mailbox here and one outcome fills it, so just one of the twelve
            // commands may ask for an outcome. A second request would end the pass with a failure.
            command.outcomeRequested = kind == CommandMixSettings;
            commands.push_back(command);
        }
        for (const ControlCommand &command : commands)
            QVERIFY(engine.post(command));
        // The commands are built and posted beforehand and the checks come afterwards, so the
        // counted lambda holds nothing but the intake.
        const auto [allocations, frees] = zolv::testing::countAllocations([&] { engine.data->applyControlCommands(); });
        // Reaching the last sequence shows that the pass was not cut short, which could also give
        // zero allocations.
        QCOMPARE(engine.data->appliedSequence.load(), commands.back().sequence);
        QCOMPARE(allocations, std::size_t(0));
        QCOMPARE(frees, std::size_t(0));
    }
};

} // namespace test_command_intake

// The class uses Q_OBJECT inside a .cpp file, so its generated moc code has to be included here,
// after the class.
QTEST_GUILESS_MAIN(test_command_intake::TestCommandIntake)
#include "test_command_intake.moc"
