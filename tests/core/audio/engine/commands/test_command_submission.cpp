#include "../command_fixture.h"

#include "platform/host/timing/virtual_services.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

namespace test_command_submission {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;

namespace {

// Plays a render side: raises every path's confirmed counter to its lane reset counter.
class FlushConfirmer
{
public:
    explicit FlushConfirmer(OutputPath &path)
        : m_thread([this, &path] {
            // A render thread confirms once per period; polling every 100 us answers a flush far
            // sooner than that without keeping a processor busy through the refused rows' waits.
            while (!m_stop.load()) {
                path.confirmedCounter.store(path.laneResetCounter.load());
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        })
    {
    }
    ~FlushConfirmer()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class TestCommandSubmission : public QObject
{
    Q_OBJECT

private slots:
    void refusalsLeaveTheRingUntouched_data()
    {
        QTest::addColumn<quint32>("kind");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("sequenceUsed");
        const QString stopping = QStringLiteral("音频会话正在停止，未执行监听切换");
        const QString changed = QStringLiteral("音频安全状态已改变，未执行绑定");
        QTest::newRow("mix settings while stopping") << quint32(CommandMixSettings) << "stopping" << stopping << false;
        QTest::newRow("mix settings with the stop event") << quint32(CommandMixSettings) << "stop event" << stopping
                                                         << false;
        QTest::newRow("output bindings while cancelled") << quint32(CommandOutputBindings) << "cancelled"
                                                         << stopping << false;
        QTest::newRow("output bindings, word latched") << quint32(CommandOutputBindings) << "latched" << changed
                                                       << false;
        QTest::newRow("input bindings, token exhausted") << quint32(CommandInputBindings) << "exhausted" << changed
                                                         << false;
        QTest::newRow("input bindings, word poisoned") << quint32(CommandInputBindings) << "poisoned" << changed
                                                       << false;
        QTest::newRow("engine thread not running") << quint32(CommandStopAllEffects) << "not running"
                                                   << QStringLiteral("原生音频线程未运行") << false;
        QTest::newRow("64 commands pending") << quint32(CommandStopAllEffects) << "full"
                                             << QStringLiteral("音频命令队列已满，参数未执行") << true;
    }

    void refusalsLeaveTheRingUntouched()
    {
        QFETCH(quint32, kind);
        QFETCH(QString, condition);
        QFETCH(QString, message);
        QFETCH(bool, sequenceUsed);
        CommandEngine engine;
        engine.data->ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 9));
        if (condition == "stopping")
            engine.data->stopFlag = 1;
        else if (condition == "stop event")
            engine.data->stopEvent->set();
        else if (condition == "cancelled") {
            engine.data->preparationCancel = std::make_shared<AudioStopContext>();
            engine.data->preparationCancel->set();
        } else if (condition == "latched")
            engine.data->ownerWord->store(ownership::composeWord(ownership::kLatched, 5, 9));
        else if (condition == "exhausted")
            engine.data->ownerWord->store(ownership::composeWord(0, ownership::kExhaustedToken, 9));
        else if (condition == "poisoned")
            engine.data->ownerWord->store(ownership::composeWord(0, 5, ownership::kPoisonedEpoch));
        else if (condition == "not running")
            engine.data->running = 0;
        const std::uint64_t pending = condition == "full" ? kCommandRingSlots : 0;
        for (std::uint64_t i = 0; i < pending; ++i)
            QVERIFY(engine.post(engine.stamped(CommandStopAllEffects)));
        const std::uint64_t sequenceBefore = engine.data->commandSequence.load();

        ControlCommand command;
        command.kind = kind;
        QString error = QStringLiteral("untouched");
        bool queued = true;
        auto handle = engine.handle();
        QVERIFY(!handle.submitControlCommand(command, error, &queued));
        QCOMPARE(error, message);
        QVERIFY(!queued);
        QCOMPARE(engine.data->commandRing.size(), pending);
        QCOMPARE(engine.data->commandSequence.load(), sequenceBefore + (sequenceUsed ? 1 : 0));
        QCOMPARE(engine.data->hresult.load(), 0);
        QCOMPARE(engine.data->ownerWord->load() & ownership::kLatched,
                 condition == "latched" ? std::uint64_t(ownership::kLatched) : 0u);
    }

    void aRefusedFullRingUsesUpOneSequenceNumber()
    {
        CommandEngine engine;
        for (std::size_t i = 0; i < kCommandRingSlots; ++i)
            QVERIFY(engine.post(engine.stamped(CommandStopAllEffects)));
        auto handle = engine.handle();
        ControlCommand refused;
        refused.kind = CommandStopAllEffects;
        QString error;
        QVERIFY(!handle.submitControlCommand(refused, error));
        QCOMPARE(refused.sequence, std::uint64_t(kCommandRingSlots + 1));

        CommandThread thread(*engine.data);
        QTRY_COMPARE(engine.data->appliedSequence.load(), std::uint64_t(kCommandRingSlots)); // drained
        ControlCommand accepted;
        accepted.kind = CommandStopAllEffects;
        QVERIFY2(handle.submitControlCommand(accepted, error), qPrintable(error));
        QCOMPARE(accepted.sequence, refused.sequence + 1);
        QCOMPARE(engine.data->appliedSequence.load(), accepted.sequence);
        QCOMPARE(accepted.outcomeRequested, std::uint8_t(0));
    }

    void anUnappliedCommandFailsAfterTheBudget_data()
    {
        QTest::addColumn<bool>("withOwner");
        QTest::newRow("owner state publishes the fault") << true;
        QTest::newRow("no owner: the outputs are muted") << false;
    }

    void anUnappliedCommandFailsAfterTheBudget()
    {
        QFETCH(bool, withOwner);
        VirtualServices services(VirtualServices::Stepping::Automatic);
        CommandEngine engine(services);
        if (withOwner) {
            engine.data->ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, 5, 9));
            engine.data->ownerState = std::make_unique<AudioOwnerState>();
            engine.data->ownerState->state = owner::armedState(5);
        }
        engine.data->directState = 1;
        auto handle = engine.handle();
        ControlCommand command;
        command.kind = CommandStopAllEffects;
        QString error;
        bool queued = false;
        const quint64 start = services.clock().tickCount64();
        QVERIFY(!handle.submitControlCommand(command, error, &queued)); // nobody applies it
        QVERIFY(queued);
        QCOMPARE(error, QStringLiteral("音频线程未确认控制命令，已锁定输出静音"));
        QVERIFY(services.clock().tickCount64() - start >= kAcknowledgementTimeoutMs);
        QCOMPARE(engine.data->hresult.load(), E_OPERATION_TIMEOUT);
        QCOMPARE(engine.data->acknowledgementTimedOut.load(), std::uint8_t(1));
        QCOMPARE(engine.data->nonDeviceFailure.load(), std::uint8_t(1));
        QCOMPARE(engine.data->stopFlag.load(), std::uint8_t(1));
        QVERIFY(engine.data->stopEvent->isSignalled());
        QCOMPARE(engine.data->directState.load(), 3);
        if (withOwner) {
            QCOMPARE(engine.data->ownerFailureCode.load(), E_OPERATION_TIMEOUT);
            QVERIFY(ownership::flagsOf(engine.data->ownerWord->load()) & ownership::kLatched);
            QCOMPARE(engine.safetyMute, std::uint8_t(0));
        } else {
            QCOMPARE(engine.safetyMute, std::uint8_t(1));
        }
        // Later receipted commands are refused as stopping.
        ControlCommand next;
        QVERIFY(!handle.submitControlCommand(next, error, &queued));
        QVERIFY(!queued);
    }

    void aFailedEngineFailsEveryCommandAfterApplication_data()
    {
        QTest::addColumn<int>("failure");
        QTest::addColumn<bool>("faultLatched");
        QTest::newRow("contract failure") << int(E_INVALIDARG) << true;
        QTest::newRow("device lost") << int(AUDCLNT_E_DEVICE_INVALIDATED) << false;
    }

    void aFailedEngineFailsEveryCommandAfterApplication()
    {
        QFETCH(int, failure);
        QFETCH(bool, faultLatched);
        CommandEngine engine;
        engine.data->hresult = failure;
        auto handle = engine.handle();
        CommandThread thread(*engine.data);
        ControlCommand command;
        command.kind = CommandStopAllEffects;
        QString error;
        bool queued = false;
        QVERIFY(!handle.submitControlCommand(command, error, &queued));
        QVERIFY(queued);
        QCOMPARE(error, QStringLiteral("音频线程未确认控制命令，已锁定输出静音"));
        QCOMPARE(engine.data->hresult.load(), failure);
        QCOMPARE(engine.data->nonDeviceFailure.load(), std::uint8_t(faultLatched));
        QCOMPARE(engine.data->acknowledgementTimedOut.load(), std::uint8_t(0));
    }

    void theReceiptMustBeThisCommands_data()
    {
        QTest::addColumn<int>("generationOffset");
        QTest::addColumn<int>("sequenceOffset");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("its own receipt") << 0 << 0 << true;
        QTest::newRow("another epoch") << 1 << 0 << false;
        QTest::newRow("another sequence") << 0 << -1 << false;
    }

    void theReceiptMustBeThisCommands()
    {
        QFETCH(int, generationOffset);
        QFETCH(int, sequenceOffset);
        QFETCH(bool, accepted);
        CommandEngine engine;
        // A stand-in engine thread that applies by hand and answers with a chosen receipt.
        WasapiAudio::Data &data = *engine.data;
        data.services.startThread(data.engineThread, [&data, generationOffset, sequenceOffset] {
            ControlCommand command;
            while (!data.commandRing.pop(command))
                std::this_thread::yield();
            ControlOutcome receipt;
            receipt.generation = data.appliedGeneration.load() + std::uint64_t(generationOffset);
            receipt.sequence = command.sequence + std::uint64_t(sequenceOffset);
            data.outcomeMailbox.push(receipt);
            data.appliedSequence.store(command.sequence);
            data.ackEvent->set();
        });
        auto handle = engine.handle();
        ControlCommand command;
        command.settings = data.mixSettings;
        QString error;
        QCOMPARE(handle.submitControlCommand(command, error), accepted);
        QCOMPARE(command.outcomeRequested, std::uint8_t(1));
        QVERIFY(data.outcomeMailbox.empty()); // consumed whatever followed
        if (!accepted)
            QCOMPARE(data.hresult.load(), E_OPERATION_TIMEOUT);
        data.engineThread.join();
    }

    void aStaleReceiptIsDiscardedOnlyForReceiptedKinds()
    {
        CommandEngine engine;
        QVERIFY(engine.data->outcomeMailbox.push(ControlOutcome{}));
        auto handle = engine.handle();
        CommandThread thread(*engine.data);
        QString error;
        ControlCommand stop;
        stop.kind = CommandStopAllEffects;
        QVERIFY2(handle.submitControlCommand(stop, error), qPrintable(error));
        QCOMPARE(engine.data->outcomeMailbox.size(), std::uint64_t(1));

        ControlCommand settings;
        settings.settings = engine.data->mixSettings;
        QVERIFY2(handle.submitControlCommand(settings, error), qPrintable(error));
        QVERIFY(engine.data->outcomeMailbox.empty());
        QCOMPARE(engine.data->hresult.load(), 0);
    }

    void flushTargetsWaitForTheRenderSide_data()
    {
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("quiesced");
        QTest::addColumn<bool>("confirming");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("online path confirms the flush") << true << false << true << true;
        QTest::newRow("online path never confirms") << true << false << false << false;
        QTest::newRow("offline, quiesced path") << false << true << false << true;
        QTest::newRow("offline path still running down") << false << false << false << false;
    }

    void flushTargetsWaitForTheRenderSide()
    {
        QFETCH(bool, online);
        QFETCH(bool, quiesced);
        QFETCH(bool, confirming);
        QFETCH(bool, accepted);
        CommandEngine engine; // real time: the render side is a plain thread
        BarePlan plan({{1, true}, {2, false}});
        engine.data->currentOutputPlan = plan.plan.get();
        plan.path(0).running = online;
        plan.path(0).threadEnded = quiesced;
        plan.path(1).running = 1;
        auto handle = engine.handle();
        CommandThread thread(*engine.data);
        std::unique_ptr<FlushConfirmer> confirmer;
        std::unique_ptr<FlushConfirmer> otherConfirmer = std::make_unique<FlushConfirmer>(plan.path(1));
        if (confirming)
            confirmer = std::make_unique<FlushConfirmer>(plan.path(0));

        ControlCommand command;
        command.kind = CommandMixSettings; // every lane
        command.restartMonitorLanes = 1;
        QString error;
        QCOMPARE(handle.submitControlCommand(command, error), accepted);
        QCOMPARE(plan.resets(0), std::uint64_t(1));
        if (!accepted)
            QCOMPARE(error, QStringLiteral("音频线程未确认控制命令，已锁定输出静音"));
    }

    // Which lanes a command waits for: a stalled render path (it never confirms a flush) fails the
    // submission only when its lane is one of the command's flush targets.
    void flushTargetsFollowTheKind_data()
    {
        QTest::addColumn<quint32>("kind");
        QTest::addColumn<bool>("restartOtherLanes");
        QTest::addColumn<bool>("stallMonitor"); // else the other lane stalls
        QTest::addColumn<bool>("accepted");
        QTest::newRow("safety command waits for the monitor lane")
            << quint32(CommandAudioSafety) << false << true << false;
        QTest::newRow("safety command waits for every other lane")
            << quint32(CommandAudioSafety) << false << false << false;
        QTest::newRow("audition waits for no lane") << quint32(CommandEffectAudition) << false << false << true;
        QTest::newRow("a restart of the other lanes waits for them")
            << quint32(CommandEffectAudition) << true << false << false;
        QTest::newRow("a restart of the other lanes spares the monitor")
            << quint32(CommandEffectAudition) << true << true << true;
    }

    void flushTargetsFollowTheKind()
    {
        QFETCH(quint32, kind);
        QFETCH(bool, restartOtherLanes);
        QFETCH(bool, stallMonitor);
        QFETCH(bool, accepted);
        CommandEngine engine;
        BarePlan plan({{1, true}, {2, false}});
        engine.data->currentOutputPlan = plan.plan.get();
        const std::size_t stalled = stallMonitor ? 0 : 1;
        for (std::size_t i = 0; i < 2; ++i)
            plan.path(i).running = 1;
        plan.path(stalled).laneResetCounter = 1; // an earlier flush it never confirmed
        auto handle = engine.handle();
        CommandThread thread(*engine.data);
        FlushConfirmer confirmer(plan.path(1 - stalled));

        ControlCommand command;
        command.kind = kind;
        command.settings = engine.data->mixSettings;
        command.restartOtherLanes = restartOtherLanes ? 1 : 0;
        QString error;
        QCOMPARE(handle.submitControlCommand(command, error), accepted);
    }

    // The safety command is posted without waiting and restarts every lane of the plan.
    void theSafetyCommandRestartsEveryLane()
    {
        CommandEngine engine;
        BarePlan plan({{1, true}, {2, false}, {3, false}});
        engine.data->currentOutputPlan = plan.plan.get();
        auto handle = engine.handle();
        CommandThread thread(*engine.data);
        QString error;
        const WasapiAudio::ConfirmationTicket ticket = handle.submitSafetyCommand(engine.data->mixSettings, false, error);
        QVERIFY2(ticket.sequence != 0, qPrintable(error));
        QTRY_COMPARE(engine.data->directState.load(), 2);
        for (std::size_t i = 0; i < 3; ++i)
            QCOMPARE(plan.resets(i), std::uint64_t(1));
        QCOMPARE(engine.data->directCompletion.pathCount, 3u);
    }

    void aCommandWithoutFlushesNeedsNoPath()
    {
        CommandEngine engine;
        BarePlan plan({{1, true}});
        engine.data->currentOutputPlan = plan.plan.get();
        plan.path(0).running = 1; // never confirms anything
        auto handle = engine.handle();
        CommandThread thread(*engine.data);
        ControlCommand command;
        command.kind = CommandEffectAudition;
        command.targetKey = 42;
        QString error;
        QVERIFY2(handle.submitControlCommand(command, error), qPrintable(error));
        QCOMPARE(engine.data->auditionRequestedKey, std::uint64_t(42));
    }
};

} // namespace test_command_submission

QTEST_GUILESS_MAIN(test_command_submission::TestCommandSubmission)
#include "test_command_submission.moc"
