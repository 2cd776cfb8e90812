/*
 * Drives the engine's audio start through a scripted device preparation and checks how the start
 * ends when it overruns, goes stale, fails, or prepares an output the inventory does not list.
 * Each test builds its own machine, requests a restore, then ticks until audio is no longer
 * engaged. The ownership word carries the verdict: its epoch and latch flag tell a plain halt from
 * a latched fault and from poisoning. Tests that must act in mid-preparation install the hold
 * before the restore and release it afterwards.
 */
#include "fault_fixture.h"
#include "../device_work/scripted_preparation.h"

#include <QTest>

namespace test_audio_fault_handler {

using namespace zolv::engine;
using namespace fixture;

namespace {

struct ScriptedFaults {
    ScriptedFaults()
        : preparation(std::make_shared<ScriptedPreparation>()),
          faults(preparation)
    {
    }
    // The body runs before any member is destroyed, so a preparation still waiting in its step is
    // let go even when a failed check leaves the test early.
    ~ScriptedFaults() { release = true; }
    // The preparation waits in its first step until released; `held` tells that it got there.
    void holdPreparation()
    {
        // Must be set before the start, since the step runs on another thread. Steps other than
        // Modules pass straight through.
        preparation->onStep = [this](ScriptedPreparation::Step step) {
            if (step != ScriptedPreparation::Modules)
                return;
            held.store(true);
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    // One unit is 100 ns, so 50000000 units advance the scripted clock by 5 s without real
    // waiting.
    void advance(qint64 units) { faults.control.clock.advance(std::chrono::nanoseconds(units * 100)); }

    // Declared ahead of the fixture so that both flags outlive it: members are destroyed in
    // reverse order, and the step callback reads the flags through `this`.
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::shared_ptr<ScriptedPreparation> preparation;
    FaultFixture faults;
};

} // namespace

class TestAudioFaultHandler : public QObject
{
    Q_OBJECT

private slots:
    void preparationOverrunPoisons_data();
    void preparationOverrunPoisons();
    void staleJobIsHaltedWithoutWrites_data();
    void staleJobIsHaltedWithoutWrites();
    void failedPreparationLatches_data();
    void failedPreparationLatches();
    void preparedVirtualOutputMustBeListed();
};

void TestAudioFaultHandler::preparationOverrunPoisons_data()
{
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<bool>("poisoned");
    // The limit is inclusive: exactly 5 s is still accepted, and one clock unit more poisons the
    // word.
    QTest::newRow("5 s") << qint64(50000000) << false;
    QTest::newRow("5 s and 100 ns") << qint64(50000001) << true;
}

void TestAudioFaultHandler::preparationOverrunPoisons()
{
    QFETCH(qint64, elapsed);
    QFETCH(bool, poisoned);
    ScriptedFaults machine;
    FaultFixture &f = machine.faults;
    machine.holdPreparation();
    QString error;
    QVERIFY2(f.startRestore(error), qPrintable(error));
    // The overrun is judged while the preparation works (a loaded machine may start its thread late).
    QTRY_VERIFY(machine.held.load());
    machine.advance(elapsed);
    f.tick.faultHandler().handleAudioFault();
    QCOMPARE(ownership::epochOf(f.word()) == ownership::kPoisonedEpoch, poisoned);
    // Poisoning does not end the start. The preparation is still held, so the start stays
    // outstanding in both rows.
    QCOMPARE(f.audio().isStartOutstanding(), true);
    if (poisoned)
        QCOMPARE(f.control.errorText, QStringLiteral("音频设备准备超过 5 秒，已保持静音，请重新启动程序"));
    else
        QVERIFY(f.control.errorText.isEmpty());
    machine.release = true;
    // Only the poisoned row waits for audio to disengage; in the other the condition is true from
    // the outset.
    QVERIFY(f.tickUntil([&] { return !f.audio().isAudioEngaged() || !poisoned; }));
    QCOMPARE(f.services.persists, 0);
}

void TestAudioFaultHandler::staleJobIsHaltedWithoutWrites_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("binding revision") << QStringLiteral("binding");
    QTest::newRow("session revision") << QStringLiteral("session");
    QTest::newRow("owner generation") << QStringLiteral("owner");
    QTest::newRow("word moved on") << QStringLiteral("word");
}

void TestAudioFaultHandler::staleJobIsHaltedWithoutWrites()
{
    QFETCH(QString, change);
    ScriptedFaults machine;
    FaultFixture &f = machine.faults;
    machine.holdPreparation();
    QString error;
    QVERIFY2(f.startRestore(error), qPrintable(error));
    // The start was requested with the old values and its preparation is still held, so any one of
    // these changes makes its result stale.
    if (change == QLatin1StringView("binding"))
        ++f.routing.bindingRevision;
    else if (change == QLatin1StringView("session"))
        ++f.routing.sessionRevision;
    else if (change == QLatin1StringView("owner"))
        ++f.routing.ownerGeneration;
    else
        f.control.claim.stamp();
    // Read after the change and before the release, so that a new stamp is not mistaken for an
    // effect of the halt.
    const std::uint32_t epoch = ownership::epochOf(f.word());
    machine.release = true;
    QVERIFY(f.tickUntil([&] { return !f.audio().isAudioEngaged(); }));
    QVERIFY(!f.audio().audioRunning);
    QCOMPARE(f.services.persists, 0);
    QCOMPARE(f.control.settings->contains(QStringLiteral("devices/bindingsV1")), false);
    // Halted, not latched: nothing was wrong with the devices.
    QCOMPARE(ownership::epochOf(f.word()), epoch);
    QVERIFY(!(ownership::flagsOf(f.word()) & ownership::kLatched));
}

void TestAudioFaultHandler::failedPreparationLatches_data()
{
    QTest::addColumn<bool>("deviceLost");
    QTest::addColumn<bool>("recoveryArmed");
    QTest::newRow("device failure that may pass") << true << true;
    QTest::newRow("failure that needs the user") << false << false;
}

void TestAudioFaultHandler::failedPreparationLatches()
{
    QFETCH(bool, deviceLost);
    QFETCH(bool, recoveryArmed);
    ScriptedFaults machine;
    FaultFixture &f = machine.faults;
    machine.preparation->failAt = ScriptedPreparation::Initial;
    machine.preparation->deviceLost = deviceLost;
    QString error;
    QVERIFY2(f.startRestore(error), qPrintable(error));
    // Taken before the first tick handles the failure; the latch then accounts for exactly one
    // epoch step.
    const std::uint32_t epoch = ownership::epochOf(f.word());
    QVERIFY(f.tickUntil([&] { return !f.audio().isAudioEngaged(); }));
    QCOMPARE(f.control.errorText, QStringLiteral("step failed"));
    QVERIFY(ownership::flagsOf(f.word()) & ownership::kLatched);
    QCOMPARE(ownership::epochOf(f.word()), epoch + 1);
    QCOMPARE(f.tick.recovery().isArmed(), recoveryArmed);
    if (recoveryArmed) {
        // The recovery expects the epoch of this latch and restores the routing it had.
        QCOMPARE(f.tick.recovery().record()->epoch, epoch + 1);
        // Arming alone launches nothing: the recovery's own start is still to come.
        QVERIFY(!f.tick.recovery().record()->startLaunched);
    }
}

void TestAudioFaultHandler::preparedVirtualOutputMustBeListed()
{
    ScriptedFaults machine;
    FaultFixture &f = machine.faults;
    // The live mix goes to the own virtual endpoint (the endpoint service runs); the scripted
    // transport names no endpoint for it.
    QJsonObject inventory = f.routing.deviceInventory;
    QJsonArray outputs = inventory.value(QStringLiteral("outputs")).toArray();
    outputs.append(zolv::testing::with(zolv::testing::endpoint(QStringLiteral("zolv-endpoint:live"), QStringLiteral("Live")),
                                       R"({"nativeId": "live-render", "virtual": true})"));
    // `outputs` is a copy of the array, so the appended endpoint reaches the inventory only
    // through this insert.
    inventory.insert(QStringLiteral("outputs"), outputs);
    inventory.insert(QStringLiteral("endpointService"), true);
    f.setInventory(inventory);
    // The binding names the same id as the endpoint added above, which makes the live mix part of
    // the restored routing.
    f.routing.savedOutputBindings.append(outputBinding(QStringLiteral("binding-live"), QStringLiteral("zolv-endpoint:live"),
                                                       QStringLiteral("mix-live")));
    QString error;
    QVERIFY2(f.startRestore(error), qPrintable(error));
    const std::uint32_t epoch = ownership::epochOf(f.word());
    QVERIFY(f.tickUntil([&] { return !f.audio().isAudioEngaged(); }));
    QCOMPARE(f.control.errorText, QStringLiteral("已准备的虚拟输出未出现在当前设备列表中，请检查虚拟端点服务"));
    QVERIFY(ownership::flagsOf(f.word()) & ownership::kLatched);
    QCOMPARE(ownership::epochOf(f.word()), epoch + 1);
    QVERIFY(!f.audio().audioRunning);
    // The halted session's transport was asked to stop (it may already be retired).
    QVERIFY(machine.preparation->transportStops.load() > 0);
}

} // namespace test_audio_fault_handler

QTEST_GUILESS_MAIN(test_audio_fault_handler::TestAudioFaultHandler)
#include "test_audio_fault_handler.moc"
