// Session edits of the ZolvEngine executable on a private sound server, over its real control
// socket, with audio running from the fed microphone: removing a mix that an output plays keeps
// audio running, answers with what happened and is undone in one step; the limiter switch and the
// emergency mute read as one state; a shutdown whose scenes cannot be stored keeps running.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/recorded_tone.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <memory>

namespace test_session_edits_on_server {

using fixture::ServerEngine;
using zolv::testing::PulseTestWorld;

namespace {

constexpr double kToneHz = 1000.0;

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool hasMix(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &mix : document.value(QStringLiteral("mixes")).toArray())
        if (mix.toObject().value(QStringLiteral("id")).toString() == id)
            return true;
    return false;
}

bool sinkPlaysTheTone(PulseTestWorld &world, const QString &monitor)
{
    return fixture::recordsTone(world, monitor, kToneHz);
}

// The engine on the world's server plays the fed microphone on the speakers (the monitor mix)
// and the headset (the live mix).
struct Playing {
    PulseTestWorld world;
    ServerEngine engine;
    std::unique_ptr<ControlTestClient> client;

    // The failure, empty when the tone plays.
    QString start()
    {
        if (!world.startFeeding(QStringLiteral("micfeed"),
                                zolv::testing::stereoSine(kToneHz, 0.25f, 120 * PulseTestWorld::kRate)))
            return QStringLiteral("the microphone is not fed");
        QString error;
        if (!engine.start(world.server().address(), error))
            return error;
        client = engine.connect();
        if (!client)
            return QStringLiteral("no control connection");
        const QJsonObject started = engine.startAudio(*client);
        if (!started.value(QStringLiteral("ok")).toBool())
            return text(started);
        return sinkPlaysTheTone(world, QStringLiteral("speakers.monitor")) ? QString() : QStringLiteral("no tone on the speakers");
    }

    // The acknowledgement of a request; a held one (a prepared change) is awaited.
    QJsonObject ask(const QString &op, const QJsonObject &args = {})
    {
        const int id = engine.nextId++;
        QJsonObject reply = client->request(id, op, args);
        if (!reply.contains(QStringLiteral("pendingPluginCapture")))
            return reply;
        ControlTestClient::spinUntil(
            [&] {
                const QJsonObject message = client->readMessage(100);
                if (message.value(QStringLiteral("type")) == QLatin1String("ack") && message.value(QStringLiteral("id")) == QJsonValue(id))
                    reply = message;
                return !reply.contains(QStringLiteral("pendingPluginCapture"));
            },
            20000);
        return reply;
    }

    QJsonObject document() { return ask(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject(); }

    // The next state push (a forced one follows every change).
    QJsonObject state()
    {
        return ServerEngine::awaitState(*client, [](const QJsonObject &) { return true; });
    }
};

// Whether every mix of the state reports the limiter's defaults, with no live reading.
bool limitersAtRest(const QJsonObject &state)
{
    const QJsonObject mixes = state.value(QStringLiteral("sessionMeters")).toObject().value(QStringLiteral("mixes")).toObject();
    for (const QJsonValue &mix : mixes)
        if (mix.toObject().value(QStringLiteral("limiter")).toObject().value(QStringLiteral("available")) != QJsonValue(false))
            return false;
    return !mixes.isEmpty();
}

// A small tmpfs of its own below the temporary folder, unmounted at the end.
struct SmallMount {
    QTemporaryDir parent;
    QString path = parent.filePath(QStringLiteral("store"));
    bool mounted = false;

    static bool run(const QStringList &arguments, QString *failure = nullptr)
    {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(QStringLiteral("mount"), arguments);
        const bool ok = tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
        if (!ok && failure)
            *failure = QString::fromLocal8Bit(tool.readAll()).trimmed() + tool.errorString();
        return ok;
    }
    // The refusal, empty once mounted.
    QString mount(int kilobytes)
    {
        QString failure;
        if (!QDir().mkpath(path))
            return QStringLiteral("no mount point");
        mounted = run({QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                       QStringLiteral("size=%1k").arg(kilobytes), QStringLiteral("tmpfs"), path},
                      &failure);
        return mounted ? QString() : failure;
    }
    // The folder of the settings files, made read-only by a read-only bind mount over it (the
    // engine's open lock file keeps the whole mount from going read-only), and writable again.
    QString settingsFolder() const { return path + QStringLiteral("/ui"); }
    bool setReadOnly(bool readOnly)
    {
        if (!readOnly) {
            QProcess tool;
            tool.start(QStringLiteral("umount"), {settingsFolder()});
            return tool.waitForFinished(10000) && tool.exitCode() == 0 && (boundReadOnly = false, true);
        }
        boundReadOnly = run({QStringLiteral("--bind"), settingsFolder(), settingsFolder()})
            && run({QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), settingsFolder()});
        return boundReadOnly;
    }
    bool boundReadOnly = false;
    // Writes a filler file until the mount holds no more.
    bool fill()
    {
        QFile filler(path + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly))
            return false;
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        return true;
    }
    ~SmallMount()
    {
        if (boundReadOnly)
            setReadOnly(false);
        if (mounted) {
            QProcess tool;
            tool.start(QStringLiteral("umount"), {QStringLiteral("-l"), path});
            tool.waitForFinished(10000);
        }
    }
};

#define PLAYING_OR_SKIP(playing)                                                                     \
    Playing playing;                                                                                 \
    do {                                                                                             \
        QString reason;                                                                              \
        if (!playing.world.start(reason))                                                            \
            ZOLV_SKIP_WITHOUT_SERVICE(reason);                                                       \
        reason = playing.start();                                                                    \
        QVERIFY2(reason.isEmpty(), qPrintable(reason));                                              \
    } while (false)

} // namespace

class TestSessionEditsOnServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(QFileInfo(QStringLiteral(ZOLV_ENGINE_PATH)).isExecutable()); }

    // The monitor mix goes while the speakers play it, also as the preview: audio keeps running,
    // the reply tells what the document now is, later edits answer for themselves, and one undo
    // brings the exact document back with the tone on the speakers.
    void removingABoundMixIsOneUndoableStep()
    {
        PLAYING_OR_SKIP(playing);
        const QJsonObject preview = playing.ask(QStringLiteral("previewSelect"),
                                              QJsonObject{{QStringLiteral("mixId"), QStringLiteral("mix-monitor")},
                                                          {QStringLiteral("endpointId"), fixture::sinkId(QStringLiteral("speakers"))},
                                                          {QStringLiteral("left"), 0},
                                                          {QStringLiteral("right"), 1},
                                                          {QStringLiteral("replace"), true}});
        QVERIFY2(preview.value(QStringLiteral("ok")).toBool(), qPrintable(text(preview)));
        const QJsonObject before = playing.document();
        QVERIFY(hasMix(before, QStringLiteral("mix-monitor")));

        const QJsonObject removed = playing.ask(QStringLiteral("sessionEdit"),
                                                QJsonObject{{QStringLiteral("action"), QStringLiteral("mix.remove")},
                                                            {QStringLiteral("id"), QStringLiteral("mix-monitor")}});
        const QJsonObject after = playing.document();
        QVERIFY2(removed.value(QStringLiteral("ok")).toBool(), qPrintable(text(removed)));
        QCOMPARE(removed.value(QStringLiteral("document")).toObject(), after);
        QVERIFY(!hasMix(after, QStringLiteral("mix-monitor")));
        const QJsonObject state = playing.state();
        QCOMPARE(state.value(QStringLiteral("running")), QJsonValue(true));
        QCOMPARE(state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("faultLatched")), QJsonValue(false));

        // Edits after it answer for what they do.
        const QJsonObject added = playing.ask(
            QStringLiteral("sessionEdit"),
            QJsonObject{{QStringLiteral("action"), QStringLiteral("mix.add")},
                        {QStringLiteral("item"), QJsonObject{{QStringLiteral("name"), QStringLiteral("Extra")}}}});
        QVERIFY2(added.value(QStringLiteral("ok")).toBool(), qPrintable(text(added)));
        const QJsonArray mixes = added.value(QStringLiteral("document")).toObject().value(QStringLiteral("mixes")).toArray();
        const QString extra = mixes.last().toObject().value(QStringLiteral("id")).toString();
        const QJsonObject dropped = playing.ask(QStringLiteral("sessionEdit"),
                                                QJsonObject{{QStringLiteral("action"), QStringLiteral("mix.remove")},
                                                            {QStringLiteral("id"), extra}});
        QVERIFY2(dropped.value(QStringLiteral("ok")).toBool(), qPrintable(text(dropped)));
        QCOMPARE(dropped.value(QStringLiteral("document")).toObject(), after);

        // Back over the removed mix's addition and removal, then the removal itself.
        for (int step = 0; step < 2; ++step)
            QCOMPARE(playing.ask(QStringLiteral("sessionUndo")).value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(playing.document(), after);
        const QJsonObject undone = playing.ask(QStringLiteral("sessionUndo"));
        QVERIFY2(undone.value(QStringLiteral("ok")).toBool(), qPrintable(text(undone)));
        QCOMPARE(playing.document(), before);
        QVERIFY(sinkPlaysTheTone(playing.world, QStringLiteral("speakers.monitor")));
        QCOMPARE(playing.state().value(QStringLiteral("running")), QJsonValue(true));
    }

    // The limiter switched on with "enabled" alone is accepted and keeps its settings; switching it
    // off is refused. Then, after "panic", no state says "emergency" while a limiter shows a live
    // reading.
    void theLimiterAndTheEmergencyMute()
    {
        PLAYING_OR_SKIP(playing);
        const QJsonObject before = playing.document();
        const auto protect = [&](bool enabled) {
            return playing.ask(QStringLiteral("sessionEdit"),
                               QJsonObject{{QStringLiteral("action"), QStringLiteral("mix.update")},
                                           {QStringLiteral("id"), QStringLiteral("mix-live")},
                                           {QStringLiteral("patch"),
                                            QJsonObject{{QStringLiteral("protection"), QJsonObject{{QStringLiteral("enabled"), enabled}}}}}});
        };
        const QJsonObject on = protect(true);
        QVERIFY2(on.value(QStringLiteral("ok")).toBool(), qPrintable(text(on)));
        QCOMPARE(on.value(QStringLiteral("document")).toObject(), before);
        const QJsonObject off = protect(false);
        QCOMPARE(off.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(off.value(QStringLiteral("error")).toString(), QStringLiteral("输出末级保护固定开启，不能关闭"));
        QCOMPARE(playing.document(), before);

        // The limiters read live while the tone plays.
        QVERIFY(!ServerEngine::awaitState(*playing.client, [](const QJsonObject &state) { return !limitersAtRest(state); }).isEmpty());
        const QJsonObject panic = playing.ask(QStringLiteral("panic"));
        QVERIFY2(panic.value(QStringLiteral("ok")).toBool(), qPrintable(text(panic)));
        int emergencies = 0;
        ControlTestClient::spinUntil(
            [&] {
                const QJsonObject message = playing.client->readMessage(100);
                if (message.value(QStringLiteral("type")) != QLatin1String("state"))
                    return false;
                const QJsonObject state = message.value(QStringLiteral("state")).toObject();
                if (state.value(QStringLiteral("emergency")) != QJsonValue(true))
                    return false;
                ++emergencies;
                if (!limitersAtRest(state))
                    qWarning("emergency with a live limiter reading: %s",
                             qPrintable(text(state.value(QStringLiteral("sessionMeters")).toObject())));
                return emergencies == 10 || !limitersAtRest(state);
            },
            20000);
        QCOMPARE(emergencies, 10);
    }

    // A shutdown whose scenes cannot be stored answers so, names why and keeps the engine running
    // with the last edit; once the store takes them again, the shutdown stores them and ends, and
    // the next start finds the edit and bindings it may use (unless the bindings became unusable).
    void aShutdownThatCannotStoreKeepsRunning_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("audioStarted");
        QTest::addColumn<QString>("cause");
        QTest::newRow("storage full") << false << false << QStringLiteral("存储空间已满");
        QTest::newRow("read-only folder") << true << false << QStringLiteral("设置文件夹只读");
        // The start cannot store its bindings either. When that has made the bindings unusable, no
        // scene save of this run overwrites the store: every shutdown answers with the bindings'
        // refusal, even once the folder is writable again, and the engine is ended from outside;
        // the next start then finds the store as it was before the edit. Otherwise the marker of
        // the unfinished write reaches the store with the scenes and the next start refuses audio.
        QTest::newRow("read-only folder, audio started") << true << true << QStringLiteral("设置文件夹只读");
    }

    void aShutdownThatCannotStoreKeepsRunning()
    {
        QFETCH(bool, readOnly);
        QFETCH(bool, audioStarted);
        QFETCH(QString, cause);
        PulseTestWorld world;
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        SmallMount store;
        reason = store.mount(2048);
        if (!reason.isEmpty())
            QSKIP(qPrintable(QStringLiteral("a tmpfs cannot be mounted here (it needs root): ") + reason));
        ServerEngine engine;
        engine.rootPath = store.path;
        QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        const QJsonObject original =
            client->request(engine.nextId++, QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject();
        const QJsonObject edited = client->request(engine.nextId++, QStringLiteral("sessionEdit"),
                                                   QJsonObject{{QStringLiteral("action"), QStringLiteral("mix.update")},
                                                               {QStringLiteral("id"), QStringLiteral("mix-live")},
                                                               {QStringLiteral("patch"), QJsonObject{{QStringLiteral("gainDb"), -9}}}});
        QVERIFY2(edited.value(QStringLiteral("ok")).toBool(), qPrintable(text(edited)));
        QVERIFY(readOnly ? store.setReadOnly(true) : store.fill());
        if (audioStarted) {
            const QJsonObject started = engine.startAudio(*client);
            QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(text(started)));
            // Until the refused bindings' device work has retired.
            const QJsonObject settled = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
                const QJsonObject work = state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("deviceWork")).toObject();
                return state.value(QStringLiteral("error")).toString().contains(QStringLiteral("请检查配置存储"))
                    && work.value(QStringLiteral("preparing")) == QJsonValue(0) && work.value(QStringLiteral("retiring")) == QJsonValue(0)
                    && state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("cleanupPending")) == QJsonValue(false);
            });
            QVERIFY(!settled.isEmpty());
        }

        QJsonObject reply = client->request(engine.nextId++, QStringLiteral("shutdown"));
        QVERIFY2(reply.value(QStringLiteral("ok")) == QJsonValue(false), qPrintable(text(reply)));
        const QString bindingsRefusal = QStringLiteral("设备绑定保存未完成");
        const bool bindingsUnusable = audioStarted && reply.value(QStringLiteral("error")).toString().contains(bindingsRefusal);
        QVERIFY2(reply.value(QStringLiteral("error")).toString().contains(bindingsUnusable ? bindingsRefusal : cause),
                 qPrintable(text(reply)));
        // Still running: waitForFinished also answers false for a process whose end the event loop
        // (spun by the requests) already took, so the state is read after it.
        QVERIFY(!engine.process.waitForFinished(2500) && engine.process.state() == QProcess::Running);
        const QJsonObject snapshot = client->request(engine.nextId++, QStringLiteral("sessionSnapshot"));
        QCOMPARE(snapshot.value(QStringLiteral("document")).toObject(), edited.value(QStringLiteral("document")).toObject());

        QVERIFY(readOnly ? store.setReadOnly(false) : QFile::remove(store.path + QStringLiteral("/filler")));
        reply = client->request(engine.nextId++, QStringLiteral("shutdown"));
        // Bindings that became unusable refuse every later save, whatever the store does now.
        const bool stored = reply.value(QStringLiteral("ok")).toBool();
        if (!stored) {
            QVERIFY2(audioStarted && reply.value(QStringLiteral("error")).toString().contains(bindingsRefusal), qPrintable(text(reply)));
            QVERIFY(!engine.process.waitForFinished(1000) && engine.process.state() == QProcess::Running);
            engine.process.kill();
            QVERIFY(engine.process.waitForFinished(20000));
        } else {
            QVERIFY(!bindingsUnusable);
            // The engine may have ended while the shutdown's reply was read.
            QVERIFY(engine.process.state() == QProcess::NotRunning || engine.process.waitForFinished(20000));
            QCOMPARE(engine.process.exitCode(), 0);
        }

        // The next start reads the store again: the last edit is there, and the bindings are usable
        // unless a routing write was left unfinished.
        client.reset();
        QVERIFY(QDir(store.path + QStringLiteral("/engine")).removeRecursively()); // a fresh isolated root
        QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
        client = engine.connect();
        QVERIFY(client);
        const QJsonObject restored = client->request(engine.nextId++, QStringLiteral("sessionSnapshot"));
        QCOMPARE(restored.value(QStringLiteral("document")).toObject(),
                 stored ? edited.value(QStringLiteral("document")).toObject() : original);
        const QJsonObject restarted = engine.startAudio(*client);
        // The unfinished write's marker reaches the store only with a later save; a run that
        // stored nothing leaves the store as it was before it.
        if (audioStarted && stored) {
            QCOMPARE(restarted.value(QStringLiteral("ok")), QJsonValue(false));
            QCOMPARE(restarted.value(QStringLiteral("error")).toString(),
                     QStringLiteral("上次设备绑定保存未完成，已保留配置并关闭自动启动"));
        } else {
            QVERIFY2(restarted.value(QStringLiteral("ok")).toBool(), qPrintable(text(restarted)));
        }
    }
};

} // namespace test_session_edits_on_server

QTEST_GUILESS_MAIN(test_session_edits_on_server::TestSessionEditsOnServer)
#include "test_session_edits_on_server.moc"
