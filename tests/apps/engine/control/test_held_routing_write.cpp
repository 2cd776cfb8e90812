// A client's routing change while its guarded write waits for the disk, over the control socket of a
// Runtime over the seam fakes: the settings writer is held in a sync on a semaphore the test holds.
// A read is answered meanwhile and the change is not; once the writer goes on the change is answered,
// and the file holds it. A sync that fails at any stage answers with the failure and leaves the old
// value and the marker; later changes wait behind a held one and are answered in the order asked.

#include "held_settings_writer.h"
#include "held_write_reads.h"
#include "runtime_control_link.h"
#include "../runtime/runtime_over_fakes.h"

#include "apps/engine/bindings/routing_settings_write.h"

#include <QSettings>
#include <QTest>

namespace test_held_routing_write {

using namespace zolv::engine;

namespace {

constexpr int kQuietMs = 400;

QJsonObject modeOf(const QString &mode)
{
    return QJsonObject{{QStringLiteral("mode"), mode}};
}

} // namespace

class TestHeldRoutingWrite : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    fixture::RuntimeOverFakes m_world;
    std::unique_ptr<RuntimeControlLink> m_link;
    int m_serial = 0;
    fixture::HeldSettingsWriter m_writer;

    Runtime &connectedRuntime()
    {
        Runtime &runtime = m_world.make(m_directory.path(), [](QSettings &stored) {
            stored.setValue(QStringLiteral("devices/audioMode"), QStringLiteral("shared"));
        });
        m_world.hold(RuntimeTimer::PeriodicTick);
        if (!ControlTestClient::spinUntil([&] { return runtime.inventoryReady(); }))
            qWarning("no device inventory");
        m_link = std::make_unique<RuntimeControlLink>();
        if (!m_link->listen(runtime, QStringLiteral("held-routing-%1-%2").arg(QCoreApplication::applicationPid()).arg(++m_serial))
            || !m_link->reconnect(runtime))
            qWarning("no control client");
        m_writer.attach(*m_world.fakes->settings);
        return runtime;
    }

    void holdWriter() { m_writer.hold(); }
    void releaseWriter() { m_writer.release(); }

    ControlTestClient &client() { return *m_link->client; }
    QString settingsFile() const { return m_world.fakes->settings->fileName(); }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }
    void cleanup()
    {
        m_writer.release();
        m_link.reset();
        m_world.runtime.reset();
        m_writer.reset();
    }

    // While the write waits for the disk, a read is answered and the change is not; after the
    // release the change is answered, applied, and durable without its marker.
    void readAnsweredWhileTheChangeWaits()
    {
        Runtime &runtime = connectedRuntime();
        holdWriter();
        client().write(client().requestLine(1, QStringLiteral("audioMode"), modeOf(QStringLiteral("exclusive-low-latency"))));
        client().write(client().requestLine(2, QStringLiteral("devices")));
        const QList<QJsonObject> whileHeld = client().acksFromFirst(kQuietMs);
        QCOMPARE(fixture::ackIds(whileHeld), QList<double>{2});
        QCOMPARE(runtime.audioMode(), QStringLiteral("shared"));

        releaseWriter();
        const QList<QJsonObject> afterRelease = client().acksFromFirst(kQuietMs);
        QCOMPARE(fixture::ackIds(afterRelease), QList<double>{1});
        QCOMPARE(afterRelease.first().value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(runtime.audioMode(), QStringLiteral("exclusive-low-latency"));
        QCOMPARE(fixture::rereadSetting(settingsFile(), QStringLiteral("devices/audioMode")).toString(), QStringLiteral("exclusive-low-latency"));
        QVERIFY(!fixture::rereadSetting(settingsFile(), kRoutingWritePendingKey).isValid());
    }

    void failedStageAnswersTheFailure_data()
    {
        QTest::addColumn<int>("stage");
        QTest::newRow("marker set") << 1;
        QTest::newRow("values written") << 2;
        QTest::newRow("marker removed") << 3;
    }

    // The reply carries the failure; the file keeps the old value with the marker set, and the
    // bindings stay unusable.
    void failedStageAnswersTheFailure()
    {
        QFETCH(int, stage);
        Runtime &runtime = connectedRuntime();
        fixture::FakeSettingsStore &settings = *m_world.fakes->settings;
        settings.failingSyncFrom = settings.syncCount + stage;
        const QJsonObject reply = client().request(1, QStringLiteral("audioMode"), modeOf(QStringLiteral("exclusive-low-latency")));
        QCOMPARE(reply.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(reply.value(QStringLiteral("error")).toString(), kRoutingWriteFailedText);
        QCOMPARE(runtime.audioMode(), QStringLiteral("shared"));
        QVERIFY(!runtime.automaticStartAllowed());
        QCOMPARE(fixture::rereadSetting(settingsFile(), QStringLiteral("devices/audioMode")).toString(), QStringLiteral("shared"));
        QCOMPARE(fixture::rereadSetting(settingsFile(), kRoutingWritePendingKey).toString(), QStringLiteral("true"));
        // The store's own reads agree with the file.
        QCOMPARE(settings.value(QStringLiteral("devices/audioMode")).toString(), QStringLiteral("shared"));
        QVERIFY(settings.contains(kRoutingWritePendingKey));
    }

    // Two changes behind a held write run in the order asked, after it; a read sent last is answered
    // first.
    void changesAnsweredInTheOrderAsked()
    {
        Runtime &runtime = connectedRuntime();
        holdWriter();
        client().write(client().requestLine(1, QStringLiteral("audioMode"), modeOf(QStringLiteral("exclusive-low-latency"))));
        client().write(client().requestLine(2, QStringLiteral("audioMode"), modeOf(QStringLiteral("shared"))));
        client().write(client().requestLine(3, QStringLiteral("audioMode"), modeOf(QStringLiteral("exclusive-low-latency"))));
        client().write(client().requestLine(4, QStringLiteral("devices")));
        QCOMPARE(fixture::ackIds(client().acksFromFirst(kQuietMs)), QList<double>{4});

        releaseWriter();
        const QList<QJsonObject> afterRelease = client().acksFromFirst(kQuietMs);
        QCOMPARE(fixture::ackIds(afterRelease), (QList<double>{1, 2, 3}));
        for (const QJsonObject &ack : afterRelease)
            QCOMPARE(ack.value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(runtime.audioMode(), QStringLiteral("exclusive-low-latency"));
        QCOMPARE(fixture::rereadSetting(settingsFile(), QStringLiteral("devices/audioMode")).toString(), QStringLiteral("exclusive-low-latency"));
    }
};

} // namespace test_held_routing_write

QTEST_MAIN(test_held_routing_write::TestHeldRoutingWrite)
#include "test_held_routing_write.moc"
