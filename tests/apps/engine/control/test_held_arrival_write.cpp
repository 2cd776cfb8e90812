// A microphone that arrives while audio is stopped moves the microphone's saved binding to it, and
// the Runtime saves the routing on the settings writer, which the test holds in a sync on a
// semaphore: the control thread answers the device list meanwhile, a client's later command waits
// behind the save, and once the writer goes on the file holds the new binding. A sync that fails at
// any stage leaves the old binding and the marker in the file and the reason in the state. An arrival
// while a client's own write is held is saved after it, before the client's next command.

#include "held_settings_writer.h"
#include "held_write_reads.h"
#include "runtime_control_link.h"
#include "../runtime/bound_runtime.h"

#include "apps/engine/bindings/routing_settings_write.h"
#include "fixtures/inventory_entries.h"

#include <QJsonDocument>
#include <QSettings>
#include <QTest>

namespace test_held_arrival_write {

using namespace zolv::engine;

namespace {

constexpr int kQuietMs = 400;

QString compact(const QJsonArray &array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QJsonObject micBinding(const char *endpoint)
{
    return QJsonObject{{"sourceId", "source-mic"}, {"endpointId", fixture::inventoryId(endpoint)}, {"left", 0}, {"right", 1}};
}

// The binding the arrival proposes: both sides on the new input's first channel.
QJsonObject arrivalBinding()
{
    return QJsonObject{{"sourceId", "source-mic"}, {"endpointId", fixture::inventoryId("usbmic")}, {"left", 0}, {"right", 0}};
}

void storeRouting(QSettings &stored)
{
    stored.setValue("devices/bindingsV1", compact(QJsonArray{fixture::headphoneBinding()}));
    stored.setValue("devices/inputBindingsV1", compact(QJsonArray{micBinding("mic")}));
    stored.setValue("devices/routingInitializedV1", true);
    stored.setValue("devices/audioMode", "shared");
}

QJsonObject inventoryWithUsbMicrophone()
{
    const QJsonObject usb = zolv::testing::withRole(
        zolv::testing::endpoint(fixture::inventoryId("usbmic"), QStringLiteral("usbmic")), QStringLiteral("microphone"));
    return QJsonObject{{"inputs", QJsonArray{fixture::inventoryEntry("mic"), usb}},
                       {"outputs", QJsonArray{fixture::inventoryEntry("headphones"), fixture::inventoryEntry("speakers")}},
                       {"endpointService", false}};
}

QJsonObject modeOf(const char *mode)
{
    return QJsonObject{{"mode", mode}};
}

} // namespace

class TestHeldArrivalWrite : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    fixture::BoundRuntime m_bound;
    std::unique_ptr<RuntimeControlLink> m_link;
    int m_serial = 0;
    fixture::HeldSettingsWriter m_writer;

    Runtime &connectedRuntime()
    {
        // The Runtime's own input recovery, which proposes the arrival.
        Runtime &runtime = m_bound.make(
            [](fixture::SeamFakes &fakes) {
                fakes.ownedInputRecovery.reset();
                fakes.inputRecovery = nullptr;
            },
            storeRouting);
        m_bound.bench.hold(RuntimeTimer::PeriodicTick);
        m_link = std::make_unique<RuntimeControlLink>();
        if (!m_link->listen(runtime, QStringLiteral("held-arrival-%1-%2").arg(QCoreApplication::applicationPid()).arg(++m_serial))
            || !m_link->reconnect(runtime))
            qWarning("no control client");
        m_writer.attach(settings());
        return runtime;
    }

    void holdWriter() { m_writer.hold(); }
    void releaseWriter() { m_writer.release(); }

    // The USB microphone plugged in; returns once the Runtime has moved the binding in memory.
    bool plugUsbMicrophone(Runtime &runtime)
    {
        m_bound.fakes().discovery->setInventory(inventoryWithUsbMicrophone());
        if (!m_bound.fakes().discovery->changeDevices())
            return false;
        return ControlTestClient::spinUntil([&] { return runtime.inputBindings() == QJsonArray{arrivalBinding()}; });
    }

    ControlTestClient &client() { return *m_link->client; }
    fixture::FakeSettingsStore &settings() { return *m_bound.fakes().settings; }
    QString storedInputs() { return fixture::rereadSetting(settings().fileName(), "devices/inputBindingsV1").toString(); }
    bool markerStored() { return fixture::rereadSetting(settings().fileName(), kRoutingWritePendingKey).isValid(); }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }
    void cleanup()
    {
        m_writer.release();
        m_link.reset();
        m_bound.reset();
        m_writer.reset();
    }

    // While the arrival's save waits for the disk, the device list is answered and a routing change
    // is not; after the release both are in the file, the arrival's first, and the marker is gone.
    void savedWhileTheControlThreadAnswers()
    {
        Runtime &runtime = connectedRuntime();
        QCOMPARE(runtime.inputBindings(), QJsonArray{micBinding("mic")});
        holdWriter();
        QVERIFY(plugUsbMicrophone(runtime));
        client().write(client().requestLine(1, QStringLiteral("devices")));
        client().write(client().requestLine(2, QStringLiteral("audioMode"), modeOf("exclusive-low-latency")));
        QCOMPARE(fixture::ackIds(client().acksFromFirst(kQuietMs)), QList<double>{1});
        QCOMPARE(runtime.audioMode(), QStringLiteral("shared"));
        // Held in its first sync, which sets only the marker.
        QCOMPARE(storedInputs(), compact(QJsonArray{micBinding("mic")}));

        releaseWriter();
        const QList<QJsonObject> acks = client().acksFromFirst(kQuietMs);
        QCOMPARE(fixture::ackIds(acks), QList<double>{2});
        QCOMPARE(acks.first().value("ok"), QJsonValue(true));
        QCOMPARE(storedInputs(), compact(QJsonArray{arrivalBinding()}));
        QCOMPARE(fixture::rereadSetting(settings().fileName(), "devices/audioMode").toString(),
                 QStringLiteral("exclusive-low-latency"));
        QVERIFY(!markerStored());
        QVERIFY(runtime.automaticStartAllowed());
        QCOMPARE(runtime.errorText(), QString());
    }

    void aFailedSyncKeepsTheOldBinding_data()
    {
        QTest::addColumn<int>("sync");
        QTest::newRow("marker set") << 1;
        QTest::newRow("values written") << 2;
        QTest::newRow("marker removed") << 3;
    }

    // The binding moved in memory stays, the file keeps the old one with the marker for the next
    // start, the bindings are unusable and the state says why; the device list was answered meanwhile.
    void aFailedSyncKeepsTheOldBinding()
    {
        QFETCH(int, sync);
        Runtime &runtime = connectedRuntime();
        settings().failingSyncFrom = settings().syncCount + sync;
        holdWriter();
        QVERIFY(plugUsbMicrophone(runtime));
        client().write(client().requestLine(1, QStringLiteral("devices")));
        QCOMPARE(fixture::ackIds(client().acksFromFirst(kQuietMs)), QList<double>{1});
        QVERIFY(runtime.automaticStartAllowed());
        releaseWriter();
        QTRY_VERIFY(!runtime.automaticStartAllowed());
        QCOMPARE(runtime.errorText(), kRoutingWriteFailedText);
        QCOMPARE(runtime.inputBindings(), QJsonArray{arrivalBinding()});
        settings().failingSyncFrom = 0;
        QCOMPARE(storedInputs(), compact(QJsonArray{micBinding("mic")}));
        QVERIFY(markerStored());
        // A later routing change is refused with the reason, as after any failed routing write.
        const QJsonObject reply = client().request(2, QStringLiteral("audioMode"), modeOf("exclusive-low-latency"));
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        QCOMPARE(reply.value("error").toString(), kRoutingWriteFailedText);
    }

    // An arrival while a client's write is held waits its turn: it is saved after that write and
    // before the client's next command, which is answered last; the device list meanwhile at once.
    void savedInTurnBehindAClientsWrite()
    {
        Runtime &runtime = connectedRuntime();
        holdWriter();
        client().write(client().requestLine(1, QStringLiteral("audioMode"), modeOf("exclusive-low-latency")));
        QVERIFY(ControlTestClient::spinUntil([&] { return runtime.isRoutingWriteHeld(); }));
        QVERIFY(plugUsbMicrophone(runtime));
        client().write(client().requestLine(2, QStringLiteral("audioMode"), modeOf("shared")));
        client().write(client().requestLine(3, QStringLiteral("devices")));
        QCOMPARE(fixture::ackIds(client().acksFromFirst(kQuietMs)), QList<double>{3});

        // The batches as each write takes them: the first change is already taken; the arrival's save
        // (with the mode then in force, keys in order) comes before the second change's.
        QStringList taken;
        settings().onWrite = [&](const QString &key) {
            if (key == QLatin1String("devices/inputBindingsV1") || key == QLatin1String("devices/audioMode"))
                taken.append(key);
        };
        releaseWriter();
        const QList<QJsonObject> acks = fixture::acksUntil(client(), 2, kQuietMs);
        QCOMPARE(fixture::ackIds(acks), (QList<double>{1, 2}));
        for (const QJsonObject &ack : acks)
            QCOMPARE(ack.value("ok"), QJsonValue(true));
        QCOMPARE(taken, (QStringList{"devices/audioMode", "devices/inputBindingsV1", "devices/audioMode"}));
        QCOMPARE(storedInputs(), compact(QJsonArray{arrivalBinding()}));
        QCOMPARE(fixture::rereadSetting(settings().fileName(), "devices/audioMode").toString(), QStringLiteral("shared"));
        QVERIFY(!markerStored());
    }
};

} // namespace test_held_arrival_write

QTEST_GUILESS_MAIN(test_held_arrival_write::TestHeldArrivalWrite)
#include "test_held_arrival_write.moc"
