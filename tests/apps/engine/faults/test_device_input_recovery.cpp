/*
 * Checks how running and stopped audio react to a new device inventory, to a proposed microphone
 * arrival and to application captures that ended. Inventories go in through discover(), arrivals
 * through onDeviceWorkChanged(), and the tests then read the bindings, the ownership word and the
 * fixture's counts of latches, publishes and persists. Running audio is only simulated by a flag
 * and an ownership word, so cases about stopped audio clear the flag before they feed anything in.
 * The last test does without the fixture and calls ApplicationSourceRecovery directly over
 * ScriptedCaptures.
 */
#include "fault_fixture.h"
#include "../device_work/scripted_preparation.h"

#include <QTest>

namespace test_device_input_recovery {

using namespace zolv::engine;
using namespace fixture;

namespace {

// Input recovery and the arrival handlers over a scripted device work: the routing of the
// microphone to "mic" and the monitor to "headphones" is saved and active, audio counts as running
// (no engine: nothing can change live).
struct RecoveryScene {
    RecoveryScene()
        : faults(std::make_shared<ScriptedPreparation>())
    {
        // The flag and the ownership word are separate state. Tests that need stopped audio clear
        // only the flag and leave the word as it is set up here.
        faults.audio().audioRunning = true;
        transitionAudioOwnership(*faults.control.claim.word(), 0, true, std::nullopt, false);
    }
    FaultFixture faults;
};

QJsonObject usbMicrophone()
{
    return zolv::testing::withRole(deviceEntry("usbmic"), QStringLiteral("microphone"));
}

// Has the same shape as a saved input binding: an applied arrival is compared as a whole with the
// saved, watched and stored binding, so a key added here must come through unchanged in all three.
QJsonObject arrivalOf(const QString &sourceId, const QString &endpointId)
{
    return QJsonObject{{QStringLiteral("sourceId"), sourceId}, {QStringLiteral("endpointId"), endpointId},
                       {QStringLiteral("left"), 0}, {QStringLiteral("right"), 0}};
}

// Application captures with settable states.
class ScriptedCaptures final : public ApplicationCaptures
{
public:
    QJsonObject applicationSelections() const override { return selections; }
    // An id without an entry gives no state at all, which a caller can tell apart from a capture
    // whose state is 0.
    std::optional<int> captureState(const QString &sourceId) const override
    {
        const auto found = states.find(sourceId);
        return found == states.end() ? std::nullopt : std::optional<int>(found->second);
    }
    bool isProcessTreeKey(const QString &selection) const override { return selection.startsWith(QLatin1StringView("tree:")); }
    std::optional<QString> recordProcessTreeIdentity(const QString &) override { return std::nullopt; }
    bool isExternalSourceRefreshRunning() const override { return false; }
    void refreshExternalSources() override { ++refreshes; }
    // Only counts the request. No timer runs, so queued ids stay in the recovery list until the
    // test takes them out itself.
    void startFastRecoveryTimer() override { ++timerStarts; }

    QJsonObject selections;
    std::map<QString, int> states;
    int refreshes = 0;
    int timerStarts = 0;
};

} // namespace

class TestDeviceInputRecovery : public QObject
{
    Q_OBJECT

private slots:
    void stoppedAudioOnlyInstallsTheInventory();
    void handOver_data();
    void handOver();
    void aLoopInTheNewInventoryStopsTheMix_data();
    void aLoopInTheNewInventoryStopsTheMix();
    void microphoneArrivalWhileStopped_data();
    void microphoneArrivalWhileStopped();
    void arrivalsWaitForDiscovery();
    void endedApplicationCapturesQueueOnce();
};

void TestDeviceInputRecovery::stoppedAudioOnlyInstallsTheInventory()
{
    RecoveryScene scene;
    FaultFixture &f = scene.faults;
    f.audio().audioRunning = false;
    const QJsonArray active = f.routing.activeInputBindings;
    // The headphones carry the monitor mix. The same removal latches a fault in handOver(), where
    // audio runs, so the difference comes from the running flag alone.
    const QJsonObject inventory = f.inventoryWithout("outputs", inventoryId("headphones"));
    f.discover(inventory);
    QCOMPARE(f.routing.deviceInventory, inventory);
    QCOMPARE(f.routing.activeInputBindings, active);
    // Not even a state publish happens here, whereas running audio publishes once for an inventory
    // that changes nothing.
    QCOMPARE(f.services.publishes, 0);
    QVERIFY(f.services.latches.isEmpty());
    QVERIFY(!f.tick.recovery().isArmed());
}

void TestDeviceInputRecovery::handOver_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("latched"); // the fault latch's message; empty: only the state is published
    QTest::newRow("output in use gone") << QStringLiteral("output gone")
                                        << QStringLiteral("正在使用的设备已断开，将按当前设备状态安全恢复");
    QTest::newRow("output in use unplugged") << QStringLiteral("jack pulled")
                                             << QStringLiteral("正在使用的设备已断开，将按当前设备状态安全恢复");
    QTest::newRow("awaited output arrived") << QStringLiteral("awaited")
                                            << QStringLiteral("等待中的输出设备已连接，正在安全恢复");
    // The full input recovery cannot run live without an engine; the outputs still serve.
    QTest::newRow("input in use gone") << QStringLiteral("input gone") << QString();
    // An empty change matches no branch in handOver(), so the present inventory is discovered
    // again as it is and still has to be published once.
    QTest::newRow("nothing moved") << QString() << QString();
}

void TestDeviceInputRecovery::handOver()
{
    QFETCH(QString, change);
    QFETCH(QString, latched);
    RecoveryScene scene;
    FaultFixture &f = scene.faults;
    QJsonObject inventory = f.routing.deviceInventory;
    if (change == QLatin1StringView("output gone")) {
        inventory = f.inventoryWithout("outputs", inventoryId("headphones"));
    } else if (change == QLatin1StringView("jack pulled")) {
        QJsonArray outputs = inventory.value(QStringLiteral("outputs")).toArray();
        // The device stays in the list and only its jack state changes, so this covers a loss that
        // comparing ids would miss. It relies on the output in use being the first entry.
        outputs.replace(0, zolv::testing::with(outputs.at(0).toObject(), R"({"jackKnown": true, "jackConnected": false})"));
        inventory.insert(QStringLiteral("outputs"), outputs);
    } else if (change == QLatin1StringView("awaited")) {
        // The monitor waited for the default headphones, which have now appeared.
        f.routing.savedOutputBindings = QJsonArray{outputBinding(QStringLiteral("binding-monitor"),
                                                                 QStringLiteral("zolv-default:headphones"),
                                                                 QStringLiteral("mix-monitor"))};
        // A saved binding without an active counterpart is what makes the output an awaited one.
        // With the active binding left in place this would be a device already in use.
        f.routing.activeOutputBindings = QJsonArray();
        // The list is replaced by one device with the headphones role, since the saved binding
        // names the default headphones and not a particular endpoint.
        inventory.insert(QStringLiteral("outputs"),
                         QJsonArray{zolv::testing::withRole(deviceEntry("headphones"), QStringLiteral("headphones"))});
    } else if (change == QLatin1StringView("input gone")) {
        inventory = f.inventoryWithout("inputs", inventoryId("mic"));
    }
    f.discover(inventory);
    QCOMPARE(f.routing.deviceInventory, inventory);
    if (latched.isEmpty()) {
        QVERIFY(f.services.latches.isEmpty());
        QVERIFY(!f.tick.recovery().isArmed());
        QCOMPARE(f.services.publishes, 1);
    } else {
        // Comparing the whole list also pins the count: one discovery may latch once, with this
        // message and no second one.
        QCOMPARE(f.services.latches, QStringList{latched});
        QVERIFY(f.tick.recovery().isArmed());
        QVERIFY(ownership::flagsOf(f.word()) & ownership::kLatched);
        // The word is read after the latch, so a recovery record that was armed with an earlier
        // epoch fails here.
        QCOMPARE(f.tick.recovery().record()->epoch, ownership::epochOf(f.word()));
    }
    // Input recovery never touches the saved bindings or the store.
    QCOMPARE(f.routing.bindingRevision, std::uint64_t(1));
    QCOMPARE(f.services.persists, 0);
}

void TestDeviceInputRecovery::aLoopInTheNewInventoryStopsTheMix_data()
{
    QTest::addColumn<QJsonObject>("recordings"); // the new inventory's "serverRecordings"
    QTest::addColumn<bool>("stopped");
    // The microphone came to record the headphones the monitor mix plays on (a filter over their
    // monitor): the mix would come back into itself.
    QTest::newRow("the microphone records the monitor's output")
        << QJsonObject{{"mic", QJsonArray{"headphones"}}} << true;
    // Recording an output is not a loop in itself. It becomes one only when the recorded output
    // also plays the mix that the microphone feeds, and the speakers play none here.
    QTest::newRow("the microphone records an output no mix plays on")
        << QJsonObject{{"mic", QJsonArray{"speakers"}}} << false;
}

// A loop the running bindings did not have at their start stops the audio with the loop's text
// (not a device change: no recovery of its own brings the loop back).
void TestDeviceInputRecovery::aLoopInTheNewInventoryStopsTheMix()
{
    QFETCH(QJsonObject, recordings);
    QFETCH(bool, stopped);
    RecoveryScene scene;
    FaultFixture &f = scene.faults;
    QJsonObject inventory = f.routing.deviceInventory;
    // Only the recordings change while the devices stay the same, so a latch in this test cannot
    // come from a lost or newly arrived device.
    inventory.insert(QStringLiteral("serverRecordings"), recordings);
    f.discover(inventory);
    if (!stopped) {
        QVERIFY(f.services.latches.isEmpty());
        QVERIFY(!(ownership::flagsOf(f.word()) & ownership::kLatched));
        return;
    }
    // The text matters as well as the latch: a device-change message here would mean that the loop
    // was handled as a lost device.
    QCOMPARE(f.services.latches,
             QStringList{QStringLiteral("已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus")});
    QVERIFY(ownership::flagsOf(f.word()) & ownership::kLatched);
    // The user's bindings stay as they were, for the start once the loop is gone.
    QCOMPARE(f.routing.savedInputBindings, QJsonArray{inputBinding(QStringLiteral("source-mic"), inventoryId("mic"))});
}

void TestDeviceInputRecovery::microphoneArrivalWhileStopped_data()
{
    QTest::addColumn<QString>("sourceId");
    QTest::addColumn<bool>("voiceInput");
    QTest::addColumn<bool>("writeFails");
    QTest::addColumn<bool>("saved");
    QTest::newRow("microphone") << QStringLiteral("source-mic") << true << false << true;
    QTest::newRow("not a voice input") << QStringLiteral("source-mic") << false << false << false;
    QTest::newRow("source without a saved binding") << QStringLiteral("source-music") << true << false << false;
    // The expected result is still "saved": a failed write leaves the new binding in force in
    // memory and is reported through the error text, not by taking the binding back.
    QTest::newRow("settings write fails") << QStringLiteral("source-mic") << true << true << true;
}

void TestDeviceInputRecovery::microphoneArrivalWhileStopped()
{
    QFETCH(QString, sourceId);
    QFETCH(bool, voiceInput);
    QFETCH(bool, writeFails);
    QFETCH(bool, saved);
    RecoveryScene scene;
    FaultFixture &f = scene.faults;
    f.audio().audioRunning = false;
    QJsonObject entry = usbMicrophone();
    // The entry keeps its microphone role, so the refusal in this row has to come from the
    // software mark and not from a missing role.
    if (!voiceInput)
        entry.insert(QStringLiteral("softwareEnumerated"), true);
    // The endpoint is in the inventory before the arrival is proposed, so a refused row is refused
    // for its source or its kind of input, not for an unknown device.
    f.setInventory(f.inventoryWith("inputs", entry));
    const QJsonObject arrival = arrivalOf(sourceId, inventoryId("usbmic"));
    f.routing.pendingMicrophoneArrival = arrival;
    const QJsonArray before = f.routing.savedInputBindings;
    // Syncs are numbered from the creation of the settings object. The next one is therefore the
    // present count plus one, which holds however many syncs the set-up made.
    if (writeFails)
        f.control.settings->failingSyncs = {f.control.settings->syncs + 1};
    f.tick.onDeviceWorkChanged();
    // Applied or not, the proposal has been looked at.
    QVERIFY(f.routing.pendingMicrophoneArrival.isEmpty());
    QCOMPARE(f.routing.savedInputBindings, saved ? QJsonArray{arrival} : before);
    // The revision starts at 1 and an applied arrival raises it once, to 2. The row with the
    // failing write expects 2 as well, since its binding was changed in memory.
    QCOMPARE(f.routing.bindingRevision, std::uint64_t(saved ? 2 : 1));
    QCOMPARE(f.routing.deviceWorkSets.watchedBinding, saved ? arrival : QJsonObject());
    // Counts attempts, not successes: the failing write is expected to show up as 1, and a refused
    // proposal must not reach the store.
    QCOMPARE(f.services.persists, saved ? 1 : 0);
    QCOMPARE(f.routing.inputId, saved ? inventoryId("usbmic") : QString());
    // The stored text is compared only when the sync went through; after a failed one the test
    // makes no claim about what the store holds.
    if (saved && !writeFails)
        QCOMPARE(f.control.settings->value(QStringLiteral("devices/inputBindingsV1")).toString(),
                 compactJson(QJsonArray{arrival}));
    // Error text appears just for the failed write. Proposals refused for their source or kind of
    // input leave it empty.
    QCOMPARE(f.control.errorText.isEmpty(), !writeFails);
    // The engine's set is not touched while audio is stopped.
    QCOMPARE(f.routing.activeInputBindings, before);
}

void TestDeviceInputRecovery::arrivalsWaitForDiscovery()
{
    RecoveryScene scene;
    FaultFixture &f = scene.faults;
    f.audio().audioRunning = false;
    f.setInventory(f.inventoryWith("inputs", usbMicrophone()));
    f.routing.pendingMicrophoneArrival = arrivalOf(QStringLiteral("source-mic"), inventoryId("usbmic"));
    f.services.discoveryBusy = true;
    f.tick.onDeviceWorkChanged();
    // A busy discovery must postpone the proposal, not drop it: nothing proposes it again before
    // the second call below, which has to find it still pending.
    QVERIFY(!f.routing.pendingMicrophoneArrival.isEmpty());
    QCOMPARE(f.services.persists, 0);
    f.services.discoveryBusy = false;
    f.tick.onDeviceWorkChanged();
    QVERIFY(f.routing.pendingMicrophoneArrival.isEmpty());
    QCOMPARE(f.services.persists, 1);
}

void TestDeviceInputRecovery::endedApplicationCapturesQueueOnce()
{
    ScriptedCaptures captures;
    // Four sources, of which two may be queued: app-a has ended and app-d is in error. The process
    // tree app-b is left out although it has ended too, and app-c is in a state that is neither
    // ended nor error.
    captures.selections = QJsonObject{{QStringLiteral("app-a"), QStringLiteral("game.exe")},
                                      {QStringLiteral("app-b"), QStringLiteral("tree:browser")},
                                      {QStringLiteral("app-c"), QStringLiteral("chat.exe")},
                                      {QStringLiteral("app-d"), QStringLiteral("player.exe")}};
    captures.states = {{QStringLiteral("app-a"), ApplicationCaptures::kStateEnded},
                       {QStringLiteral("app-b"), ApplicationCaptures::kStateEnded},
                       {QStringLiteral("app-c"), 2},
                       {QStringLiteral("app-d"), ApplicationCaptures::kStateError}};
    ApplicationSourceRecovery recovery(captures);
    const QJsonObject document;
    // Holds the address of the document, which therefore has to outlive the calls made with these
    // conditions.
    const ApplicationSourceRecovery::Conditions running{true, false, false, &document};
    // Each ignoreMessage() takes one matching message and fails the test if none comes. One per
    // source for three ticks fits a warning that is logged when the id is queued, not on each
    // tick.
    QTest::ignoreMessage(QtWarningMsg, "Zolv fast recover app source \"app-a\" ended");
    QTest::ignoreMessage(QtWarningMsg, "Zolv fast recover app source \"app-d\" error");
    for (int tick = 0; tick < 3; ++tick)
        recovery.fastRecoverApplicationSources(running);
    QCOMPARE(recovery.fastRecoveryList, (QStringList{QStringLiteral("app-a"), QStringLiteral("app-d")}));
    // The timer is asked for on each of the three ticks, although the list grew only on the first.
    QCOMPARE(captures.timerStarts, 3);
    // The timer's slot took the ids out: a capture still ended is queued and logged again.
    recovery.fastRecoveryList.clear();
    QTest::ignoreMessage(QtWarningMsg, "Zolv fast recover app source \"app-a\" ended");
    QTest::ignoreMessage(QtWarningMsg, "Zolv fast recover app source \"app-d\" error");
    recovery.fastRecoverApplicationSources(running);
    QCOMPARE(recovery.fastRecoveryList.size(), 2);
    // Not while muted or without a running engine.
    recovery.fastRecoveryList.clear();
    // The first call has a running engine but is muted, the second is unmuted without an engine.
    // Both start from an empty list, so a single id in it afterwards shows that one condition was
    // ignored.
    recovery.fastRecoverApplicationSources({true, true, false, &document});
    recovery.fastRecoverApplicationSources({false, false, false, &document});
    QVERIFY(recovery.fastRecoveryList.isEmpty());
}

} // namespace test_device_input_recovery

QTEST_GUILESS_MAIN(test_device_input_recovery::TestDeviceInputRecovery)
#include "test_device_input_recovery.moc"
