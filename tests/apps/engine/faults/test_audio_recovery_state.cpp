#include "fault_fixture.h"
#include "../device_work/scripted_preparation.h"

#include <QTest>

namespace test_audio_recovery_state {

using namespace zolv::engine;
using namespace fixture;

namespace {

constexpr qint64 k100ns = 100; // nanoseconds per interrupt-clock unit

// Recovery over a scripted device work: audio counts as running on the saved routing.
struct RecoveryMachine {
    RecoveryMachine()
        : preparation(std::make_shared<ScriptedPreparation>()),
          faults(preparation)
    {
        faults.audio().audioRunning = true;
        // A running session's word: a valid owner token, no flag.
        transitionAudioOwnership(*faults.control.claim.word(), 0, true, std::nullopt, false);
    }
    AudioRecoveryState &recovery() { return faults.tick.recovery(); }
    void advance(qint64 units) { faults.control.clock.advance(std::chrono::nanoseconds(units * k100ns)); }
    QString status() const { return const_cast<RecoveryMachine *>(this)->recovery().status().value(QStringLiteral("status")).toString(); }
    // The arm as its callers do it: arm, then latch the word.
    bool armAndLatch(bool timedOut = false, bool pathFailure = false)
    {
        if (!recovery().arm(nullptr, timedOut, pathFailure))
            return false;
        const std::uint64_t word = faults.word();
        latchAudioOwnership(*faults.control.claim.word(), ownership::tokenOf(word), ownership::epochOf(word));
        faults.audio().audioRunning = false;
        return true;
    }

    std::shared_ptr<ScriptedPreparation> preparation;
    FaultFixture faults;
};

} // namespace

class TestAudioRecoveryState : public QObject
{
    Q_OBJECT

private slots:
    void armPreconditions_data();
    void armPreconditions();
    void armingTwiceKeepsTheFirstRecord();
    void waitingPollsBackOffThenExhaust_data();
    void waitingPollsBackOffThenExhaust();
    void aDeviceChangeWakesAWaitingRecovery_data();
    void aDeviceChangeWakesAWaitingRecovery();
    void threeAttemptsThenExhausted();
    void attemptWaitsForAPendingDiscovery();
    void pathLatchesChangeTheEpochAndCancel_data();
    void pathLatchesChangeTheEpochAndCancel();
    void latchesOfTheStoppingEngineBelongToTheFault_data();
    void latchesOfTheStoppingEngineBelongToTheFault();
    void identityChangesCancel_data();
    void identityChangesCancel();
    void readyNeedsExactlyOneBindingRevision_data();
    void readyNeedsExactlyOneBindingRevision();
    void pluginPreparationTimesOutAfterSixtySeconds();
};

void TestAudioRecoveryState::armPreconditions_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<bool>("armed");
    QTest::newRow("plain") << QString() << false << true;
    QTest::newRow("no client") << QStringLiteral("client") << false << false;
    QTest::newRow("no owner generation") << QStringLiteral("owner") << false << false;
    QTest::newRow("bindings unusable") << QStringLiteral("unusable") << false << false;
    QTest::newRow("emergency") << QStringLiteral("emergency") << false << false;
    QTest::newRow("emergency, time-out") << QStringLiteral("emergency") << true << true;
    QTest::newRow("rotation mark") << QStringLiteral("rotation") << false << false;
    QTest::newRow("rotation mark, time-out") << QStringLiteral("rotation") << true << true;
    QTest::newRow("saturated word") << QStringLiteral("poisoned") << true << false;
    QTest::newRow("audio stopped") << QStringLiteral("stopped") << false << false;
    QTest::newRow("routing never initialised") << QStringLiteral("uninitialised") << false << false;
    QTest::newRow("no valid plan") << QStringLiteral("no devices") << false << false;
    QTest::newRow("plug-ins must prepare") << QStringLiteral("plugins") << false << false;
    QTest::newRow("plug-ins must prepare, time-out") << QStringLiteral("plugins") << true << true;
}

void TestAudioRecoveryState::armPreconditions()
{
    QFETCH(QString, change);
    QFETCH(bool, timedOut);
    QFETCH(bool, armed);
    RecoveryMachine machine;
    FaultFixture &f = machine.faults;
    AudioOwnershipWord &word = *f.control.claim.word();
    if (change == QLatin1StringView("client"))
        f.routing.controlClient = 0;
    else if (change == QLatin1StringView("owner"))
        f.routing.ownerGeneration = 0;
    else if (change == QLatin1StringView("unusable"))
        f.routing.bindingsUsable = false;
    else if (change == QLatin1StringView("emergency"))
        f.control.mix.emergency = true;
    else if (change == QLatin1StringView("rotation"))
        word.store(word.load() | ownership::kRotationMark);
    else if (change == QLatin1StringView("poisoned"))
        poisonAudioOwnership(word);
    else if (change == QLatin1StringView("stopped"))
        f.audio().audioRunning = false;
    else if (change == QLatin1StringView("uninitialised"))
        f.routing.routingInitialized = false;
    else if (change == QLatin1StringView("no devices"))
        f.routing.savedOutputBindings.append(outputBinding(QStringLiteral("binding-live"), inventoryId("headphones"),
                                                           QStringLiteral("mix-live")));
    else if (change == QLatin1StringView("plugins"))
        f.services.pluginGate = FaultServices::PluginGate::Wait;
    QCOMPARE(machine.recovery().arm(nullptr, timedOut, false), armed);
    QCOMPARE(machine.recovery().isArmed(), armed);
    if (!armed) {
        QCOMPARE(machine.status(), QStringLiteral("idle"));
        return;
    }
    const AudioRecoveryState::Record &record = *machine.recovery().record();
    QCOMPARE(record.status, QStringLiteral("waiting-device"));
    // The word was not latched yet: the record expects the epoch the caller's latch makes.
    QCOMPARE(record.epoch, ownership::epochOf(f.word()) + 1);
    QCOMPARE(record.message, timedOut ? QStringLiteral("音频运行故障，正在重建；静音和路由保持不变")
                                      : QStringLiteral("正在识别可用设备，原设备偏好已保留"));
    QCOMPARE(record.intent.value(QStringLiteral("routing")).toObject().value(QStringLiteral("intent")).toString(),
             QStringLiteral("restore"));
    QCOMPARE(machine.recovery().status(),
             (QJsonObject{{QStringLiteral("status"), QStringLiteral("waiting-device")},
                          {QStringLiteral("attempts"), 0},
                          {QStringLiteral("maxAttempts"), 3},
                          {QStringLiteral("message"), record.message}}));
}

void TestAudioRecoveryState::armingTwiceKeepsTheFirstRecord()
{
    RecoveryMachine machine;
    QVERIFY(machine.armAndLatch());
    const AudioRecoveryState::Record first = *machine.recovery().record();
    // A second caller (a time-out now) finds the armed record and keeps it.
    QVERIFY(machine.recovery().arm(nullptr, true, false));
    QVERIFY(!machine.recovery().record()->timedOut);
    QCOMPARE(machine.recovery().record()->epoch, first.epoch);
}

void TestAudioRecoveryState::waitingPollsBackOffThenExhaust_data()
{
    // Seconds between the polls of a wait (the first comes 0.5 s after the arm), and the outcome of
    // the last one.
    QTest::addColumn<QList<double>>("gaps");
    QTest::addColumn<QString>("last");
    QTest::newRow("1, 2, 4, 8 s") << QList<double>{0.5, 1, 2, 4, 8} << QStringLiteral("waiting-device");
    // The seventh poll comes 31 s after the first.
    QTest::newRow("past 30 s") << QList<double>{0.5, 1, 2, 4, 8, 8, 8} << QStringLiteral("exhausted");
}

void TestAudioRecoveryState::waitingPollsBackOffThenExhaust()
{
    QFETCH(QList<double>, gaps);
    QFETCH(QString, last);
    RecoveryMachine machine;
    FaultFixture &f = machine.faults;
    QVERIFY(machine.armAndLatch());
    // The devices have gone from the inventory: no usable plan.
    f.holdHeadphonesUnconfirmed();
    int polls = 0;
    for (qsizetype k = 0; k < gaps.size(); ++k) {
        // Just before the poll is due nothing happens.
        machine.advance(qint64(gaps[k] * 1e7) - 1);
        machine.recovery().tick();
        QCOMPARE(f.services.rediscoveries, polls);
        machine.advance(1);
        machine.recovery().tick();
        if (k + 1 < gaps.size() || last == QLatin1StringView("waiting-device")) {
            QCOMPARE(f.services.rediscoveries, ++polls);
            QCOMPARE(machine.status(), QStringLiteral("waiting-device"));
            QCOMPARE(f.control.errorText, QStringLiteral("等待可用设备连接或格式确认，原设备偏好已保留"));
        }
    }
    QCOMPARE(machine.status(), last);
    if (last == QLatin1StringView("exhausted")) {
        QVERIFY(!machine.recovery().isArmed());
        QVERIFY(f.control.errorText.startsWith(QStringLiteral("所需音频端点仍不可用")));
    }
}

void TestAudioRecoveryState::aDeviceChangeWakesAWaitingRecovery_data()
{
    // What the fresh inventory holds, and when it comes: after the wait's first poll, or before any.
    QTest::addColumn<bool>("devicesBack");
    QTest::addColumn<bool>("afterFirstPoll");
    QTest::newRow("devices back while waiting") << true << true;
    QTest::newRow("another change while waiting") << false << true;
    QTest::newRow("devices back before the first look") << true << false;
}

// The return of the devices (a sound server back with its sinks) starts the attempt at the next
// tick, not at the back-off's next poll; a change that still leaves no usable plan spends no poll.
void TestAudioRecoveryState::aDeviceChangeWakesAWaitingRecovery()
{
    QFETCH(bool, devicesBack);
    QFETCH(bool, afterFirstPoll);
    RecoveryMachine machine;
    FaultFixture &f = machine.faults;
    const QJsonObject usable = f.routing.deviceInventory;
    QVERIFY(machine.armAndLatch());
    f.holdHeadphonesUnconfirmed();
    if (afterFirstPoll) {
        machine.advance(5000000);
        machine.recovery().tick();
        QCOMPARE(machine.status(), QStringLiteral("waiting-device"));
        QCOMPARE(f.services.rediscoveries, 1);
    }
    // The next poll would come 1 s after the first; the inventory changes 0.1 s after it.
    machine.advance(1000000);
    f.discover(devicesBack ? usable
                           : f.inventoryWith("inputs", QJsonObject{{QStringLiteral("id"), QStringLiteral("other-mic")}}));
    machine.recovery().tick();
    if (!afterFirstPoll) {
        // The arm's own delay stays: nothing before 0.5 s.
        QCOMPARE(f.services.intents.size(), 0);
        machine.advance(4000000);
        machine.recovery().tick();
    }
    if (devicesBack) {
        QCOMPARE(f.services.intents.size(), 1);
        QCOMPARE(machine.status(), QStringLiteral("retrying"));
        return;
    }
    QCOMPARE(f.services.intents.size(), 0);
    QCOMPARE(machine.recovery().record()->waitPolls, std::uint32_t(1));
    QCOMPARE(f.services.rediscoveries, 1);
    // The poll it had is kept: due 1 s after the first, not sooner and not later.
    machine.advance(9000000 - 1);
    machine.recovery().tick();
    QCOMPARE(f.services.rediscoveries, 1);
    machine.advance(1);
    machine.recovery().tick();
    QCOMPARE(f.services.rediscoveries, 2);
    QCOMPARE(machine.recovery().record()->waitPolls, std::uint32_t(2));
}

void TestAudioRecoveryState::threeAttemptsThenExhausted()
{
    RecoveryMachine machine;
    FaultFixture &f = machine.faults;
    // Every start fails in its preparation as a device failure that may pass.
    machine.preparation->failAt = ScriptedPreparation::Initial;
    machine.preparation->deviceLost = true;
    QVERIFY(machine.armAndLatch());
    // The first attempt 0.5 s after the arm, then 0.5, 1 and 2 s after each attempt.
    const qint64 gaps[] = {5000000, 5000000, 10000000};
    for (int attempt = 1; attempt <= 3; ++attempt) {
        machine.advance(gaps[attempt - 1] - 1);
        f.tick.onDeviceWorkChanged();
        QCOMPARE(f.services.intents.size(), attempt - 1);
        machine.advance(1);
        f.tick.onDeviceWorkChanged();
        QCOMPARE(f.services.intents.size(), attempt);
        QCOMPARE(machine.recovery().record()->attempts, std::uint32_t(attempt));
        QCOMPARE(machine.status(), QStringLiteral("retrying"));
        QCOMPARE(machine.recovery().status().value(QStringLiteral("message")).toString(),
                 QStringLiteral("正在恢复原设备（%1/3），保持原音量和静音设置").arg(attempt));
        QVERIFY(f.tickUntil([&] { return !f.audio().isStartOutstanding() && !f.audio().isAudioEngaged(); }));
        QVERIFY(machine.recovery().isArmed());
        QCOMPARE(f.control.errorText, QStringLiteral("step failed"));
    }
    machine.advance(20000000);
    f.tick.onDeviceWorkChanged();
    QCOMPARE(machine.status(), QStringLiteral("exhausted"));
    QCOMPARE(f.control.errorText, QStringLiteral("原设备自动恢复已尝试 3 次，请检查连接后手动恢复"));
    QCOMPARE(f.services.intents.size(), 3);
    // The word stays latched at the epoch the recovery expected: nothing plays.
    QVERIFY(ownership::flagsOf(f.word()) & ownership::kLatched);
    QCOMPARE(ownership::epochOf(f.word()), machine.recovery().record()->epoch);
}

// A device change that the inventory does not show yet holds the attempt back, in steps of 0.1 s,
// until the pass is in: the start never runs on an inventory that still lists a device that left.
void TestAudioRecoveryState::attemptWaitsForAPendingDiscovery()
{
    RecoveryMachine machine;
    FaultFixture &f = machine.faults;
    QVERIFY(machine.armAndLatch());
    f.services.discoveryBusy = true;
    for (int step = 0; step < 5; ++step) {
        machine.advance(step == 0 ? 5000000 : 1000000);
        f.tick.onDeviceWorkChanged();
        QCOMPARE(f.services.intents.size(), 0);
        QCOMPARE(machine.recovery().record()->attempts, std::uint32_t(0));
    }
    f.services.discoveryBusy = false;
    machine.advance(999999);
    f.tick.onDeviceWorkChanged();
    QCOMPARE(f.services.intents.size(), 0);
    machine.advance(1);
    f.tick.onDeviceWorkChanged();
    QCOMPARE(f.services.intents.size(), 1);
    QCOMPARE(machine.status(), QStringLiteral("retrying"));
}

void TestAudioRecoveryState::pathLatchesChangeTheEpochAndCancel_data()
{
    QTest::addColumn<int>("pathLatches");
    QTest::newRow("none") << 0;
    QTest::newRow("one") << 1;
    QTest::newRow("three") << 3;
}

void TestAudioRecoveryState::pathLatchesChangeTheEpochAndCancel()
{
    QFETCH(int, pathLatches);
    RecoveryMachine machine;
    FaultFixture &f = machine.faults;
    f.holdHeadphonesUnconfirmed();
    QVERIFY(machine.armAndLatch());
    const std::uint32_t epoch = ownership::epochOf(f.word());
    // Further paths of the engine publish their own faults, each a step latch of the word.
    for (int k = 0; k < pathLatches; ++k)
        QVERIFY(stepLatchAudioOwnership(*f.control.claim.word(), ownership::tokenOf(f.word())));
    QCOMPARE(ownership::epochOf(f.word()), epoch + std::uint32_t(pathLatches));
    machine.advance(5000000);
    machine.recovery().tick();
    if (pathLatches == 0) {
        QCOMPARE(machine.status(), QStringLiteral("waiting-device"));
        return;
    }
    QCOMPARE(machine.status(), QStringLiteral("cancelled"));
    QCOMPARE(machine.recovery().status().value(QStringLiteral("message")).toString(),
             QStringLiteral("配置或故障身份已改变，自动恢复已取消"));
}

// A sound server that ends fails every stream of the engine at once, each path latching the word
// on its own thread, some after the recovery was armed: once the engine is stopped, those latches
// are the fault the recovery was armed for and its attempt runs; a poisoned word is not followed.
void TestAudioRecoveryState::latchesOfTheStoppingEngineBelongToTheFault_data()
{
    QTest::addColumn<int>("pathLatches");
    QTest::addColumn<bool>("poisoned");
    QTest::newRow("one path") << 1 << false;
    QTest::newRow("three paths") << 3 << false;
    QTest::newRow("poisoned on the way") << 1 << true;
}

void TestAudioRecoveryState::latchesOfTheStoppingEngineBelongToTheFault()
{
    QFETCH(int, pathLatches);
    QFETCH(bool, poisoned);
    RecoveryMachine machine;
    FaultFixture &f = machine.faults;
    QVERIFY(machine.armAndLatch());
    const std::uint32_t armedEpoch = machine.recovery().record()->epoch;
    for (int k = 0; k < pathLatches; ++k)
        QVERIFY(stepLatchAudioOwnership(*f.control.claim.word(), ownership::tokenOf(f.word())));
    if (poisoned)
        poisonAudioOwnership(*f.control.claim.word());
    machine.recovery().followStoppedEngine();
    machine.advance(5000000);
    f.tick.onDeviceWorkChanged();
    if (poisoned) {
        QCOMPARE(machine.status(), QStringLiteral("cancelled"));
        QCOMPARE(f.services.intents.size(), 0);
        return;
    }
    QCOMPARE(machine.recovery().record()->epoch, armedEpoch + std::uint32_t(pathLatches));
    QCOMPARE(machine.status(), QStringLiteral("retrying"));
    QCOMPARE(f.services.intents.size(), 1);
}

void TestAudioRecoveryState::identityChangesCancel_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");
    const QString safety = QStringLiteral("安全状态或控制连接已改变，自动恢复已取消");
    const QString identity = QStringLiteral("配置或故障身份已改变，自动恢复已取消");
    QTest::newRow("reconnect") << QStringLiteral("owner") << safety;
    QTest::newRow("client gone") << QStringLiteral("client") << safety;
    QTest::newRow("emergency") << QStringLiteral("emergency") << safety;
    QTest::newRow("binding revision") << QStringLiteral("binding") << identity;
    QTest::newRow("session revision") << QStringLiteral("session") << identity;
}

void TestAudioRecoveryState::identityChangesCancel()
{
    QFETCH(QString, change);
    QFETCH(QString, message);
    RecoveryMachine machine;
    FaultFixture &f = machine.faults;
    f.holdHeadphonesUnconfirmed();
    QVERIFY(machine.armAndLatch());
    if (change == QLatin1StringView("owner"))
        ++f.routing.ownerGeneration;
    else if (change == QLatin1StringView("client"))
        f.routing.controlClient = 0;
    else if (change == QLatin1StringView("emergency"))
        f.control.mix.emergency = true;
    else if (change == QLatin1StringView("binding"))
        ++f.routing.bindingRevision;
    else
        ++f.routing.sessionRevision;
    machine.recovery().tick();
    QCOMPARE(machine.status(), QStringLiteral("cancelled"));
    QCOMPARE(machine.recovery().status().value(QStringLiteral("message")).toString(), message);
}

void TestAudioRecoveryState::readyNeedsExactlyOneBindingRevision_data()
{
    QTest::addColumn<int>("revisionSteps");
    QTest::addColumn<QString>("status");
    QTest::newRow("+1") << 1 << QStringLiteral("ready");
    QTest::newRow("+2") << 2 << QStringLiteral("cancelled");
}

void TestAudioRecoveryState::readyNeedsExactlyOneBindingRevision()
{
    QFETCH(int, revisionSteps);
    QFETCH(QString, status);
    RecoveryMachine machine;
    FaultFixture &f = machine.faults;
    QVERIFY(machine.armAndLatch());
    machine.advance(5000000);
    machine.recovery().tick();
    QCOMPARE(machine.status(), QStringLiteral("retrying"));
    QVERIFY(f.audio().isStartOutstanding());
    // The start commits: the claim releases it, the routing moves on, audio runs unlatched.
    QVERIFY(f.control.claim.releaseStamp(f.audio().outstandingStart().stamp));
    f.routing.bindingRevision += std::uint64_t(revisionSteps);
    f.audio().audioRunning = true;
    f.control.errorText = QStringLiteral("音频运行故障，正在安全恢复音频");
    machine.recovery().tick();
    QCOMPARE(machine.status(), status);
    QCOMPARE(f.control.errorText.isEmpty(), status == QLatin1StringView("ready"));
    if (status == QLatin1StringView("ready"))
        QCOMPARE(machine.recovery().status().value(QStringLiteral("message")).toString(),
                 QStringLiteral("音频设备已安全恢复，音量和静音设置保持不变"));
    else
        QCOMPARE(machine.recovery().status().value(QStringLiteral("message")).toString(),
                 QStringLiteral("确认的音频身份已改变，自动恢复结果已撤销"));
}

void TestAudioRecoveryState::pluginPreparationTimesOutAfterSixtySeconds()
{
    RecoveryMachine machine;
    FaultFixture &f = machine.faults;
    QVERIFY(machine.armAndLatch());
    f.services.pluginGate = FaultServices::PluginGate::Wait;
    machine.advance(5000000);
    machine.recovery().tick();
    QCOMPARE(machine.status(), QStringLiteral("preparing"));
    QCOMPARE(f.services.graphApplications, 1);
    // Exactly 60 s after the graph was applied it still waits; on the next poll it gives up.
    machine.advance(600000000);
    machine.recovery().tick();
    QCOMPARE(machine.status(), QStringLiteral("preparing"));
    machine.advance(5000000);
    machine.recovery().tick();
    QCOMPARE(machine.status(), QStringLiteral("cancelled"));
    QCOMPARE(machine.recovery().status().value(QStringLiteral("message")).toString(),
             QStringLiteral("插件准备超时，请检查插件后手动恢复"));
    QCOMPARE(f.services.graphApplications, 1);
    QVERIFY(f.services.intents.isEmpty());
}

} // namespace test_audio_recovery_state

QTEST_GUILESS_MAIN(test_audio_recovery_state::TestAudioRecoveryState)
#include "test_audio_recovery_state.moc"
