// A client's scene switch, reset or save while its writes wait for the disk, over the control socket
// of a Runtime over the seam fakes: the settings writer is held in a sync on a semaphore the test
// holds. The device list is answered meanwhile and the scene command is not, the new scene is not in
// force and the outputs are silent; once the writer goes on the command is answered and the file holds
// the scene. A sync that fails in the outgoing scene's save latches the fault and changes nothing; one
// that fails in the switch's batch rolls the scene back. Later requests wait and run in the order asked,
// also behind the deferred scene save.

#include "held_write_reads.h"
#include "runtime_control_link.h"
#include "../commands/command_bench.h"

#include "apps/engine/bindings/routing_settings_write.h"

#include <QJsonDocument>
#include <QSemaphore>
#include <QSettings>
#include <QTest>

#include <atomic>
#include <cstring>

namespace test_held_scene_write {

using namespace zolv::engine;

namespace {

// Longer than any read below waits: a control thread wrongly waiting on the held writer shows as a
// missing reply, not as a test that hangs.
constexpr int kWriterHoldMs = 10000;
constexpr int kQuietMs = 400;

const QString kSceneSaveFailed = QStringLiteral("场景保存失败，当前设置保留在内存中");

// Output bindings stored, so that routing counts as configured and scene saves take the guarded write.
void storeRouting(QSettings &stored)
{
    const QJsonArray outputs{QJsonObject{{"id", "binding-monitor"},
                                         {"mixId", "mix-monitor"},
                                         {"endpointId", fixture::endpointOf("headphones")},
                                         {"left", 0},
                                         {"right", 1}}};
    stored.setValue("devices/bindingsV1", QString::fromUtf8(QJsonDocument(outputs).toJson(QJsonDocument::Compact)));
    stored.setValue("devices/routingInitializedV1", true);
    stored.setValue("devices/audioMode", "shared");
}

QJsonObject sceneOf(const char *name)
{
    return QJsonObject{{"name", name}};
}

} // namespace

class TestHeldSceneWrite : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    std::unique_ptr<fixture::CommandBench> m_bench;
    std::unique_ptr<RuntimeControlLink> m_link;
    int m_serial = 0;
    // The writer waits here in every sync from the `m_holdFrom`th on while `m_holding` is set.
    QSemaphore m_writerGate;
    std::atomic<bool> m_holding{false};
    std::atomic<int> m_holdFrom{0};

    Runtime &connectedRuntime(bool routingConfigured)
    {
        m_bench = std::make_unique<fixture::CommandBench>();
        Runtime &runtime = m_bench->make(routingConfigured ? storeRouting : std::function<void(QSettings &)>());
        m_bench->world.hold(RuntimeTimer::PeriodicTick);
        m_link = std::make_unique<RuntimeControlLink>();
        if (!m_link->listen(runtime, QStringLiteral("held-scene-%1-%2").arg(QCoreApplication::applicationPid()).arg(++m_serial))
            || !m_link->reconnect(runtime))
            qWarning("no control client");
        settings().duringSync = [this] {
            if (m_holding.load() && settings().syncCount + 1 >= m_holdFrom.load())
                m_writerGate.tryAcquire(1, kWriterHoldMs);
        };
        return runtime;
    }

    // From the command's `sync`th sync on (1: its first).
    void holdWriter(int sync = 1)
    {
        m_holdFrom.store(settings().syncCount + sync);
        m_holding.store(true);
    }
    void releaseWriter()
    {
        m_holding.store(false);
        m_writerGate.release(1);
    }

    ControlTestClient &client() { return *m_link->client; }
    fixture::FakeSettingsStore &settings() { return *m_bench->fakes().settings; }
    QString settingsFile() { return settings().fileName(); }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }
    void cleanup()
    {
        releaseWriter();
        m_link.reset();
        m_bench.reset();
        m_writerGate.acquire(m_writerGate.available());
    }

    void answeredOnceTheSceneIsDurable_data()
    {
        QTest::addColumn<bool>("routingConfigured");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("scene");
        QTest::newRow("switch, no routing yet") << false << "scene" << sceneOf("chat") << "chat";
        QTest::newRow("switch, routing configured") << true << "scene" << sceneOf("chat") << "chat";
        QTest::newRow("reset, routing configured") << true << "sceneReset" << QJsonObject() << "workspace";
        QTest::newRow("save, no routing yet") << false << "sceneSave" << QJsonObject() << "workspace";
        QTest::newRow("save, routing configured") << true << "sceneSave" << QJsonObject() << "workspace";
    }

    // While a write waits for the disk, the device list is answered and the command is not; a switch
    // is not in force yet, and once applied holds the outputs silent. After the release the command is answered
    // once, the scene is in force, and the file holds it without the marker.
    void answeredOnceTheSceneIsDurable()
    {
        QFETCH(bool, routingConfigured);
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QString, scene);
        Runtime &runtime = connectedRuntime(routingConfigured);
        QVERIFY(!runtime.safetyStopSet());
        const quint64 revision = runtime.sessionRevision();
        holdWriter();
        client().write(client().requestLine(1, op, args));
        client().write(client().requestLine(2, QStringLiteral("devices")));
        QCOMPARE(fixture::ackIds(client().acksFromFirst(kQuietMs)), QList<double>{2});
        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
        // A guarded write's first sync sets only its marker.
        if (routingConfigured)
            QVERIFY(!fixture::rereadSetting(settingsFile(), QStringLiteral("panelScenes/active")).isValid());
        // A reset's only write is its batch, after the scene is applied.
        QCOMPARE(runtime.safetyStopSet(), op == QLatin1String("sceneReset"));

        releaseWriter();
        const QList<QJsonObject> afterRelease = client().acksFromFirst(kQuietMs);
        QCOMPARE(fixture::ackIds(afterRelease), QList<double>{1});
        const QJsonObject reply = afterRelease.first();
        QCOMPARE(reply.value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(!reply.contains(QStringLiteral("pendingRoutingWrite")));
        if (op == QLatin1String("sceneSave"))
            QCOMPARE(reply.value(QStringLiteral("committedRevision")).toDouble(), double(revision));
        QCOMPARE(runtime.sceneName(), scene);
        QVERIFY(!runtime.safetyStopSet());
        QCOMPARE(fixture::rereadSetting(settingsFile(), QStringLiteral("panelScenes/active")).toString(), scene);
        const QJsonObject stored =
            QJsonDocument::fromJson(fixture::rereadSetting(settingsFile(), QStringLiteral("panelScenes/v5/") + scene).toByteArray()).object();
        QCOMPARE(stored, runtime.sessionDocument());
        QCOMPARE(fixture::rereadSetting(settingsFile(), QStringLiteral("devices/inputBindingsSceneV1")).toString(),
                 routingConfigured ? scene : QString());
        QVERIFY(!fixture::rereadSetting(settingsFile(), kRoutingWritePendingKey).isValid());
        QVERIFY(runtime.automaticStartAllowed());
    }

    void aFailedSyncAnswersTheFailure_data()
    {
        QTest::addColumn<bool>("routingConfigured");
        // The sync that fails, counted from the command's first.
        QTest::addColumn<int>("sync");
        // Whether it belongs to the switch's batch (else to the outgoing scene's save).
        QTest::addColumn<bool>("inSwitch");
        QTest::newRow("outgoing save, no routing yet") << false << 1 << false;
        QTest::newRow("switch marker set, no routing yet") << false << 2 << true;
        QTest::newRow("switch marker removed, no routing yet") << false << 4 << true;
        QTest::newRow("outgoing marker set") << true << 1 << false;
        QTest::newRow("outgoing values written") << true << 2 << false;
        QTest::newRow("outgoing marker removed") << true << 3 << false;
        QTest::newRow("switch marker set") << true << 4 << true;
        QTest::newRow("switch values written") << true << 5 << true;
        QTest::newRow("switch marker removed") << true << 6 << true;
    }

    // A failed outgoing save latches the fault and switches nothing; a failed batch rolls the switch
    // back (the session revision moves on). Either way the reply says why, the outputs stay silent,
    // and the file keeps the previous scene.
    void aFailedSyncAnswersTheFailure()
    {
        QFETCH(bool, routingConfigured);
        QFETCH(int, sync);
        QFETCH(bool, inSwitch);
        Runtime &runtime = connectedRuntime(routingConfigured);
        const zolv::session::MixSettings mixBefore = runtime.mixSettings();
        const QJsonObject document = runtime.sessionDocument();
        const quint64 revision = runtime.sessionRevision();
        const int audioStops = m_bench->fakes().deviceWork->audioStops;
        settings().failingSyncFrom = settings().syncCount + sync;
        const QJsonObject reply = client().request(1, QStringLiteral("scene"), sceneOf("chat"));

        QCOMPARE(reply.value(QStringLiteral("ok")), QJsonValue(false));
        const QString error = reply.value(QStringLiteral("error")).toString();
        if (routingConfigured || inSwitch)
            QCOMPARE(error, kRoutingWriteFailedText);
        else
            QVERIFY2(error.startsWith(kSceneSaveFailed), qPrintable(error));
        QCOMPARE(runtime.errorText(), error);
        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
        QCOMPARE(runtime.sessionDocument(), document);
        QCOMPARE(std::memcmp(&mixBefore, &runtime.mixSettings(), sizeof mixBefore), 0);
        QCOMPARE(runtime.sessionRevision() > revision, inSwitch);
        QVERIFY(runtime.safetyStopSet());
        QCOMPARE(m_bench->fakes().deviceWork->audioStops, audioStops + 1);
        // Only a failed guarded write leaves the bindings unusable.
        QCOMPARE(runtime.automaticStartAllowed(), !routingConfigured && !inSwitch);
        QVERIFY(!fixture::rereadSetting(settingsFile(), QStringLiteral("panelScenes/v5/chat")).isValid());
        // (A plain sync that the fake fails has written its file all the same.)
        if (routingConfigured || inSwitch)
            QCOMPARE(fixture::rereadSetting(settingsFile(), QStringLiteral("panelScenes/active")).toString(),
                     inSwitch ? QStringLiteral("workspace") : QString());
        QCOMPARE(fixture::rereadSetting(settingsFile(), kRoutingWritePendingKey).isValid(), routingConfigured || inSwitch);
        // The store's own reads agree with the file.
        QVERIFY(!settings().contains(QStringLiteral("panelScenes/v5/chat")));
        QCOMPARE(settings().contains(kRoutingWritePendingKey), routingConfigured || inSwitch);
    }

    // Commands behind a held scene switch run in the order asked, after it, each answered once its
    // own write is durable; a device list sent last is answered first.
    void commandsAnsweredInTheOrderAsked()
    {
        Runtime &runtime = connectedRuntime(true);
        holdWriter();
        client().write(client().requestLine(1, QStringLiteral("scene"), sceneOf("chat")));
        client().write(client().requestLine(2, QStringLiteral("audioMode"), QJsonObject{{"mode", "exclusive-low-latency"}}));
        client().write(client().requestLine(3, QStringLiteral("sceneSave")));
        client().write(client().requestLine(4, QStringLiteral("scene"), sceneOf("gaming")));
        client().write(client().requestLine(5, QStringLiteral("devices")));
        QCOMPARE(fixture::ackIds(client().acksFromFirst(kQuietMs)), QList<double>{5});
        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
        QCOMPARE(runtime.audioMode(), QStringLiteral("shared"));

        releaseWriter();
        // Four durable writes in turn: a busy machine may leave a quiet gap between two answers.
        const QList<QJsonObject> afterRelease = fixture::acksUntil(client(), 4, kQuietMs);
        QCOMPARE(fixture::ackIds(afterRelease), (QList<double>{1, 2, 3, 4}));
        for (const QJsonObject &ack : afterRelease) {
            QCOMPARE(ack.value(QStringLiteral("ok")), QJsonValue(true));
            QVERIFY(!ack.contains(QStringLiteral("pendingRoutingWrite")));
        }
        QCOMPARE(runtime.sceneName(), QStringLiteral("gaming"));
        QCOMPARE(fixture::rereadSetting(settingsFile(), QStringLiteral("panelScenes/active")).toString(), QStringLiteral("gaming"));
        // The chat scene was saved on the way out with the mode asked between.
        QCOMPARE(fixture::rereadSetting(settingsFile(), QStringLiteral("devices/audioMode")).toString(), QStringLiteral("exclusive-low-latency"));
        QVERIFY(fixture::rereadSetting(settingsFile(), QStringLiteral("panelScenes/v5/chat")).isValid());
        QVERIFY(!fixture::rereadSetting(settingsFile(), kRoutingWritePendingKey).isValid());
    }

    // The deferred scene save does not write while a switch's batch is held: the new document is
    // applied but the scene is not in force yet, so the save would store it under the old name.
    void deferredSaveWaitsForTheHeldSwitch()
    {
        Runtime &runtime = connectedRuntime(true);
        const QJsonObject workspace = runtime.sessionDocument();
        // The switch's batch: after the outgoing save's three syncs.
        holdWriter(4);
        client().write(client().requestLine(1, QStringLiteral("scene"), sceneOf("chat")));
        QVERIFY(ControlTestClient::spinUntil([&] { return runtime.sessionDocument() != workspace; }));
        QVERIFY(runtime.isRoutingWriteHeld());
        QCOMPARE(runtime.sceneName(), QStringLiteral("workspace"));
        QVERIFY(runtime.safetyStopSet());
        const int saves = settings().writesOf(QStringLiteral("panelScenes/v5/workspace"));
        QVERIFY(m_bench->world.fire(RuntimeTimer::DeferredSceneSave));
        QCOMPARE(settings().writesOf(QStringLiteral("panelScenes/v5/workspace")), saves);
        QVERIFY(m_bench->world.active(RuntimeTimer::DeferredSceneSave));

        releaseWriter();
        const QList<QJsonObject> afterRelease = client().acksFromFirst(kQuietMs);
        QCOMPARE(fixture::ackIds(afterRelease), QList<double>{1});
        QCOMPARE(afterRelease.first().value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(runtime.sceneName(), QStringLiteral("chat"));
        QVERIFY(!runtime.safetyStopSet());
    }

    void deferredSaveLeavesTheControlThreadFree_data()
    {
        QTest::addColumn<bool>("routingConfigured");
        QTest::newRow("no routing yet") << false;
        QTest::newRow("routing configured") << true;
    }

    // The deferred scene save syncs on the writer as a client's save does: the device list is
    // answered while it waits, and a client's change waits behind it and is answered after it.
    void deferredSaveLeavesTheControlThreadFree()
    {
        QFETCH(bool, routingConfigured);
        Runtime &runtime = connectedRuntime(routingConfigured);
        holdWriter();
        runtime.scheduleSceneSave();
        QVERIFY(m_bench->world.fire(RuntimeTimer::DeferredSceneSave));
        QVERIFY(runtime.isRoutingWriteHeld());
        client().write(client().requestLine(1, QStringLiteral("audioMode"), QJsonObject{{"mode", "exclusive-low-latency"}}));
        client().write(client().requestLine(2, QStringLiteral("devices")));
        QCOMPARE(fixture::ackIds(client().acksFromFirst(kQuietMs)), QList<double>{2});
        QCOMPARE(runtime.audioMode(), QStringLiteral("shared"));

        releaseWriter();
        const QList<QJsonObject> afterRelease = client().acksFromFirst(kQuietMs);
        QCOMPARE(fixture::ackIds(afterRelease), QList<double>{1});
        QCOMPARE(afterRelease.first().value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(fixture::rereadSetting(settingsFile(), QStringLiteral("panelScenes/active")).toString(), QStringLiteral("workspace"));
        QCOMPARE(fixture::rereadSetting(settingsFile(), QStringLiteral("devices/audioMode")).toString(), QStringLiteral("exclusive-low-latency"));
        QVERIFY(!fixture::rereadSetting(settingsFile(), kRoutingWritePendingKey).isValid());
        QVERIFY(runtime.errorText().isEmpty());
    }
};

} // namespace test_held_scene_write

QTEST_MAIN(test_held_scene_write::TestHeldSceneWrite)
#include "test_held_scene_write.moc"
