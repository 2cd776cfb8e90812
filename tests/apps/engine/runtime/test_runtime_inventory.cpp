// The Runtime's device inventory over a device list whose changes the test fires: the debounced
// queue, the background pass and the judgement of its result, failures, the jack watch and the
// accounting of background device tasks. Timer expiries are fired by the test; only the pool tasks
// are waited for.

#include "apps/engine/runtime/runtime.h"
#include "runtime_over_fakes.h"
#include "fixtures/inventory_entries.h"
#include "platform/host/local_socket.h"

#include "../control/control_test_client.h"

#include <QTemporaryDir>
#include <QTest>

namespace test_runtime_inventory {

using namespace zolv::engine;
using zolv::testing::jackInput;
using zolv::testing::with;

namespace {

const QString kDiscoveryFailed = QStringLiteral("设备发现尚未完成，请重新检查设备");

QJsonObject inventoryNamed(const QString &name)
{
    return zolv::testing::inventory({zolv::testing::endpoint(QStringLiteral("in-") + name, name)});
}

// What moves while a pass runs, so that its result must not be taken.
enum class Interference { DeviceChange, AudioStart, AudioEngaged, NewControlConnection };

} // namespace

class TestRuntimeInventory : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    fixture::RuntimeOverFakes m_bench;
    QSemaphore m_held;

    // A product-mode Runtime whose first inventory (the fake's empty one) is accepted.
    Runtime &makeReady()
    {
        m_bench.make(m_directory.path());
        [&] { QTRY_VERIFY(m_bench.runtime->inventoryReady()); }();
        return *m_bench.runtime;
    }

    void fire(RuntimeTimer which) { QVERIFY(m_bench.fire(which)); }
    bool active(RuntimeTimer which) const { return m_bench.active(which); }

    // Fires a device change and the queue, and leaves the pass held inside the fake.
    void startHeldPass()
    {
        m_bench.fakes->discovery->hold = &m_held;
        const int before = m_bench.fakes->discovery->discoveries.load();
        QVERIFY(m_bench.fakes->discovery->changeDevices());
        fire(RuntimeTimer::DiscoveryQueue);
        QVERIFY(m_bench.runtime->discoveryTaskInFlight());
        QTRY_COMPARE(m_bench.fakes->discovery->discoveries.load(), before + 1);
    }

    void finishHeldPass()
    {
        m_held.release();
        QTRY_VERIFY(!m_bench.runtime->discoveryTaskInFlight());
    }

    QString connectClient(ControlTestClient &client, const QString &name)
    {
        QString path, error;
        if (!zolv::platform::host::localSocketPath(name, &path, &error) || !m_bench.runtime->listenControlSocket(name)
            || !client.connectTo(path))
            return QStringLiteral("cannot connect: %1").arg(error);
        return {};
    }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }

    void cleanup()
    {
        if (m_bench.fakes)
            m_bench.fakes->discovery->hold = nullptr;
        m_held.release(8);
        m_bench.runtime.reset();
        QThreadPool::globalInstance()->waitForDone();
        m_held.acquire(m_held.available());
    }

    // The first pass is queued by construction, runs on the pool and is accepted: the inventory is
    // installed through input recovery, the change watcher starts once.
    void theFirstPassIsAccepted()
    {
        makeReady();
        QCOMPARE(m_bench.fakes->discovery->discoveries.load(), 1);
        QCOMPARE(m_bench.fakes->inputRecovery->recovered.size(), 1);
        QCOMPARE(m_bench.fakes->discovery->watchersMade, 1);
        QVERIFY(!m_bench.runtime->discoveryPending());
        QCOMPARE(zolv::engine::discoveryActivityCount.load(), 0u);

        m_bench.fakes->discovery->setInventory(inventoryNamed(QStringLiteral("second")));
        QVERIFY(m_bench.fakes->discovery->changeDevices());
        QVERIFY(active(RuntimeTimer::DiscoveryQueue));
        QTRY_COMPARE(m_bench.fakes->inputRecovery->recovered.size(), 2);
        QCOMPARE(m_bench.runtime->deviceInventory(), inventoryNamed(QStringLiteral("second")));
        QCOMPARE(m_bench.fakes->inputRecovery->recovered.last(), inventoryNamed(QStringLiteral("second")));
        QCOMPARE(m_bench.fakes->discovery->watchersMade, 1);
    }

    void aResultIsDroppedWhenSomethingMovedMeanwhile_data()
    {
        QTest::addColumn<Interference>("interference");
        QTest::newRow("device change") << Interference::DeviceChange;
        QTest::newRow("audio start") << Interference::AudioStart;
        QTest::newRow("audio engaged") << Interference::AudioEngaged;
        QTest::newRow("new control connection") << Interference::NewControlConnection;
    }

    // The stale result is never installed; the pass runs again and its result is.
    void aResultIsDroppedWhenSomethingMovedMeanwhile()
    {
        QFETCH(Interference, interference);
        makeReady();
        ControlTestClient client;
        const QString name = QStringLiteral("Zolv.Engine.v1.inventory-stale");
        if (interference == Interference::NewControlConnection)
            QVERIFY(m_bench.runtime->listenControlSocket(name));
        m_bench.fakes->discovery->setInventory(inventoryNamed(QStringLiteral("stale")));
        startHeldPass();
        switch (interference) {
        case Interference::DeviceChange: QVERIFY(m_bench.fakes->discovery->changeDevices()); break;
        case Interference::AudioStart: m_bench.runtime->setAudioRunning(true); break;
        case Interference::AudioEngaged: m_bench.fakes->deviceWork->engaged = true; break;
        case Interference::NewControlConnection: {
            QString path, error;
            QVERIFY(zolv::platform::host::localSocketPath(name, &path, &error));
            QVERIFY(client.connectTo(path));
            break;
        }
        }
        m_held.release();
        if (interference == Interference::AudioEngaged) {
            // Nothing runs again while audio stays engaged.
            QTRY_VERIFY(!m_bench.runtime->discoveryTaskInFlight());
            QVERIFY(active(RuntimeTimer::DiscoveryQueue));
            QCOMPARE(m_bench.fakes->discovery->discoveries.load(), 2);
            m_bench.fakes->deviceWork->engaged = false;
        }
        // The pass runs again (held once more), and the first result was never installed.
        QTRY_COMPARE(m_bench.fakes->discovery->discoveries.load(), 3);
        QCOMPARE(m_bench.fakes->inputRecovery->recovered.size(), 1);
        QVERIFY(m_bench.runtime->discoveryPending());
        QCOMPARE(m_bench.runtime->deviceInventory(), zolv::testing::inventory({}));

        m_bench.fakes->discovery->setInventory(inventoryNamed(QStringLiteral("fresh")));
        m_bench.fakes->discovery->hold = nullptr;
        m_held.release();
        QTRY_VERIFY(!m_bench.runtime->discoveryPending());
        QCOMPARE(m_bench.fakes->inputRecovery->recovered.size(), 2);
        QCOMPARE(m_bench.runtime->deviceInventory(), inventoryNamed(QStringLiteral("fresh")));
    }

    // The result is judged again after it was taken: a change while the watcher is set up drops it.
    void aChangeWhileTakingTheResultDropsIt()
    {
        // The first pass goes through; the second waits in the fake until released.
        m_held.release();
        m_bench.make(m_directory.path(), {}, [this](fixture::SeamFakes &fakes) {
            fakes.discovery->changeOnWatch = true;
            fakes.discovery->hold = &m_held;
        });
        QTRY_COMPARE(m_bench.fakes->discovery->discoveries.load(), 2);
        QCOMPARE(m_bench.fakes->discovery->watchersMade, 1);
        QVERIFY(!m_bench.runtime->inventoryReady());
        QVERIFY(m_bench.fakes->inputRecovery->recovered.isEmpty());
        QVERIFY(m_bench.runtime->discoveryPending());
        m_bench.fakes->discovery->hold = nullptr;
        m_held.release();
        QTRY_VERIFY(m_bench.runtime->inventoryReady());
        QCOMPARE(m_bench.fakes->discovery->discoveries.load(), 2);
        QCOMPARE(m_bench.fakes->inputRecovery->recovered.size(), 1);
    }

    // While audio is engaged the queue only re-arms itself, however often it fires.
    void theQueueWaitsWhileAudioIsEngaged()
    {
        makeReady();
        m_bench.fakes->deviceWork->engaged = true;
        m_bench.runtime->requestDeviceDiscovery();
        for (int expiry = 0; expiry < 50; ++expiry) {
            fire(RuntimeTimer::DiscoveryQueue);
            QVERIFY(active(RuntimeTimer::DiscoveryQueue));
            QCOMPARE(m_bench.runtime->timer(RuntimeTimer::DiscoveryQueue).interval(), 20);
            QVERIFY(!m_bench.runtime->discoveryTaskInFlight());
        }
        QCOMPARE(m_bench.fakes->discovery->discoveries.load(), 1);
        m_bench.fakes->deviceWork->engaged = false;
        fire(RuntimeTimer::DiscoveryQueue);
        QVERIFY(m_bench.runtime->discoveryTaskInFlight());
        QTRY_VERIFY(!m_bench.runtime->discoveryPending());
        QCOMPARE(m_bench.fakes->discovery->discoveries.load(), 2);
    }

    void aFailureClearsTheInventoryReadiness_data()
    {
        QTest::addColumn<bool>("passThrows");
        QTest::newRow("the pass throws") << true;
        QTest::newRow("input recovery throws") << false;
    }

    // No retry of its own; the next device change runs the pass again and clears the error.
    void aFailureClearsTheInventoryReadiness()
    {
        QFETCH(bool, passThrows);
        makeReady();
        if (passThrows)
            m_bench.fakes->discovery->failPasses = 1;
        else
            m_bench.fakes->inputRecovery->fail = true;
        QVERIFY(m_bench.fakes->discovery->changeDevices());
        QTRY_VERIFY(!m_bench.runtime->inventoryReady());
        QCOMPARE(m_bench.runtime->discoveryError(), kDiscoveryFailed);
        QVERIFY(!m_bench.runtime->discoveryPending());
        QVERIFY(!active(RuntimeTimer::DiscoveryQueue));
        QCOMPARE(zolv::engine::discoveryActivityCount.load(), 0u);

        m_bench.fakes->inputRecovery->fail = false;
        QVERIFY(m_bench.fakes->discovery->changeDevices());
        QTRY_VERIFY(m_bench.runtime->inventoryReady());
        QCOMPARE(m_bench.runtime->discoveryError(), QString());
    }

    // The state goes to the client after every accepted inventory, even when it looks the same.
    void anAcceptedInventoryForcesAStatePush()
    {
        makeReady();
        ControlTestClient client;
        QCOMPARE(connectClient(client, QStringLiteral("Zolv.Engine.v1.inventory-push")), QString());
        QTRY_VERIFY(!m_bench.runtime->discoveryPending()); // a connection makes a running pass stale
        const quint64 revision = m_bench.runtime->stateRevision();
        const int recovered = m_bench.fakes->inputRecovery->recovered.size();
        QVERIFY(m_bench.fakes->discovery->changeDevices());
        QTRY_COMPARE(m_bench.fakes->inputRecovery->recovered.size(), recovered + 1);
        // Other work the device change starts may have pushed as well by the time a slow machine (a
        // sanitizer build) gets here; the forced push is the one this test is after.
        QVERIFY(m_bench.runtime->stateRevision() > revision);
        QCOMPARE(client.readMessage().value(QStringLiteral("type")).toString(), QStringLiteral("state"));
    }

    // One background device task at a time: neither a jack reading nor a second pass starts while a
    // pass runs, and no pass while a jack reading runs. Each task is counted while it runs.
    void oneDeviceTaskAtATime()
    {
        makeReady();
        m_bench.fakes->discovery->setInventory(zolv::testing::inventory({jackInput(QStringLiteral("in-1"), true)}));
        QVERIFY(m_bench.fakes->discovery->changeDevices());
        QTRY_VERIFY(!m_bench.runtime->discoveryPending());
        QVERIFY(active(RuntimeTimer::JackPoll));

        startHeldPass();
        QCOMPARE(zolv::engine::discoveryActivityCount.load(), 1u);
        fire(RuntimeTimer::JackPoll);
        QVERIFY(m_bench.fakes->discovery->changeDevices());
        fire(RuntimeTimer::DiscoveryQueue);
        QTest::qWait(50);
        QCOMPARE(m_bench.fakes->discovery->discoveries.load(), 3);
        QCOMPARE(m_bench.fakes->discovery->jackReadings.load(), 0);
        m_bench.fakes->discovery->hold = nullptr;
        finishHeldPass();
        QTRY_VERIFY(!m_bench.runtime->discoveryPending());
        QCOMPARE(zolv::engine::discoveryActivityCount.load(), 0u);

        // A jack reading in flight keeps the queued pass back until it ends.
        m_bench.fakes->discovery->jackHold = &m_held;
        fire(RuntimeTimer::JackPoll);
        QVERIFY(m_bench.runtime->discoveryTaskInFlight());
        QTRY_COMPARE(m_bench.fakes->discovery->jackReadings.load(), 1);
        QCOMPARE(zolv::engine::discoveryActivityCount.load(), 1u);
        const int passes = m_bench.fakes->discovery->discoveries.load();
        QVERIFY(m_bench.fakes->discovery->changeDevices());
        fire(RuntimeTimer::DiscoveryQueue);
        QCOMPARE(m_bench.fakes->discovery->discoveries.load(), passes);
        m_bench.fakes->discovery->jackHold = nullptr;
        m_held.release();
        QTRY_VERIFY(!m_bench.runtime->discoveryPending());
        QCOMPARE(m_bench.fakes->discovery->discoveries.load(), passes + 1);
        QCOMPARE(zolv::engine::discoveryActivityCount.load(), 0u);
    }

    // Once the engine drains for exit, a running pass's result is dropped and requests are ignored;
    // the task still ends its activity.
    void aDrainDropsTheRunningPass()
    {
        makeReady();
        m_bench.fakes->discovery->setInventory(inventoryNamed(QStringLiteral("late")));
        startHeldPass();
        m_bench.runtime->drainAndQuit(0);
        finishHeldPass();
        QVERIFY(m_bench.runtime->inventoryReady());
        QCOMPARE(m_bench.fakes->inputRecovery->recovered.size(), 1);
        QCOMPARE(zolv::engine::discoveryActivityCount.load(), 0u);
        QVERIFY(m_bench.fakes->discovery->changeDevices());
        QVERIFY(!m_bench.runtime->discoveryPending());
        QVERIFY(!active(RuntimeTimer::DiscoveryQueue));
    }

    void theJackWatch_data()
    {
        QTest::addColumn<QJsonArray>("inputs");
        QTest::addColumn<QStringList>("watched");
        const QJsonObject a = jackInput(QStringLiteral("{a}"), true);
        const QJsonObject b = jackInput(QStringLiteral("{b}"), false);
        QTest::newRow("physical inputs with known jacks") << QJsonArray{a, b} << QStringList{"{a}", "{b}"};
        QTest::newRow("a native id listed twice, only the first qualifying")
            << QJsonArray{a, with(a, R"({"jackKnown": false})"), b} << QStringList{"{b}"};
        QTest::newRow("listed three times") << QJsonArray{a, a, a} << QStringList{};
        QTest::newRow("virtual") << QJsonArray{with(a, R"({"virtual": true})")} << QStringList{};
        QTest::newRow("software enumerated unknown") << QJsonArray{with(a, R"({"softwareEnumerated": null})")} << QStringList{};
        QTest::newRow("software enumerated missing") << QJsonArray{with(a, "{}", {"softwareEnumerated"})} << QStringList{};
        QTest::newRow("jack not known") << QJsonArray{with(a, R"({"jackKnown": false})")} << QStringList{};
        QTest::newRow("jack state not a boolean") << QJsonArray{with(a, R"({"jackConnected": 1})")} << QStringList{};
        QTest::newRow("routing blocked") << QJsonArray{with(a, R"({"routingBlocked": true})")} << QStringList{};
        QTest::newRow("routing blocked missing") << QJsonArray{with(a, "{}", {"routingBlocked"})} << QStringList{"{a}"};
        QTest::newRow("id not the Base64 of the native id")
            << QJsonArray{with(a, R"({"id": "zolv-endpoint:live"})")} << QStringList{};
        QTest::newRow("empty native id") << QJsonArray{with(a, R"({"nativeId": "", "id": ""})")} << QStringList{};
        QJsonObject withNul = a;
        withNul.insert("nativeId", QStringLiteral("{a}") + QChar(u'\0'));
        withNul.insert("id", QString::fromLatin1(withNul.value("nativeId").toString().toUtf8().toBase64()));
        QTest::newRow("native id with a NUL") << QJsonArray{withNul} << QStringList{};
    }

    void theJackWatch()
    {
        QFETCH(QJsonArray, inputs);
        QFETCH(QStringList, watched);
        const JackWatch watch = buildJackWatchMap(zolv::testing::inventory(inputs));
        QCOMPARE(watch.keys(), watched);
        if (watch.contains(QStringLiteral("{b}")))
            QCOMPARE(watch.value(QStringLiteral("{b}")), false);
        if (watch.contains(QStringLiteral("{a}")))
            QCOMPARE(watch.value(QStringLiteral("{a}")), true);

        // The Runtime polls exactly while something is watched.
        makeReady();
        m_bench.fakes->discovery->setInventory(zolv::testing::inventory({jackInput(QStringLiteral("{c}"), true)}));
        QVERIFY(m_bench.fakes->discovery->changeDevices());
        QTRY_VERIFY(active(RuntimeTimer::JackPoll));
        m_bench.fakes->discovery->setInventory(zolv::testing::inventory(inputs));
        QVERIFY(m_bench.fakes->discovery->changeDevices());
        QTRY_VERIFY(!m_bench.runtime->discoveryPending());
        QCOMPARE(m_bench.runtime->jackWatch(), watch);
        QCOMPARE(active(RuntimeTimer::JackPoll), !watched.isEmpty());
    }

    // The count drops exactly once per activity: at its end or when its last owner lets go.
    void anActivityCountsOnce()
    {
        const quint32 before = zolv::engine::discoveryActivityCount.load();
        auto finished = DeviceDiscoveryActivity::begin();
        auto released = DeviceDiscoveryActivity::begin();
        QCOMPARE(zolv::engine::discoveryActivityCount.load(), before + 2);
        finished->finish();
        finished->finish();
        QCOMPARE(zolv::engine::discoveryActivityCount.load(), before + 1);
        finished.reset();
        released.reset();
        QCOMPARE(zolv::engine::discoveryActivityCount.load(), before);
    }
};

} // namespace test_runtime_inventory

QTEST_GUILESS_MAIN(test_runtime_inventory::TestRuntimeInventory)
#include "test_runtime_inventory.moc"
