// The way out of an interrupted routing write, over the engine program's control socket on a private
// sound server: a settings store left with "devices/routingWritePendingV1" (set by hand, or by an
// engine killed in the middle of its routing writes) is resumed with "routingResume" when the stored
// routing reads back, after which audio starts on the stored devices; a store whose routing does not
// read, or that takes no writes, keeps its marker and its bytes. An engine killed during the resume's
// own write leaves either the marker or the completed write, never other keys changed; the marker
// an engine killed during its own routing writes leaves is resumed the same way.
//
// The sound server is the test world's PulseAudio server; the cases take the world as a parameter
// (`World`), so that a PipeWire world can run them too once the fixtures have one.

#include "fixtures/isolated_engine_root.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>

namespace test_routing_resume_sound_server {

namespace {

using fixture::ServerEngine;
using fixture::fileBytes;
using fixture::writeFile;
using World = zolv::testing::PulseTestWorld;

const QString kMarker = QStringLiteral("devices/routingWritePendingV1");
const QString kInterrupted = QStringLiteral("上次设备绑定保存未完成，已保留配置并关闭自动启动");
const QString kOutputsUnread = QStringLiteral("输出绑定读取失败，原配置未覆盖：");
const QString kWriteFailed = QStringLiteral("设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储");
const QString kNothingToResume = QStringLiteral("没有未完成的设备绑定保存");

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString settingsFileOf(const QString &root)
{
    return root + QStringLiteral("/ui/settings-user/Zolv/Engine.ini");
}

// Every stored key and value but the marker, as the store reads them back.
QVariantMap storedWithoutMarker(const QString &file)
{
    QSettings stored(file, QSettings::IniFormat);
    QVariantMap values;
    for (const QString &key : stored.allKeys())
        if (key != kMarker)
            values.insert(key, stored.value(key));
    return values;
}

bool storedMarker(const QString &file)
{
    return QSettings(file, QSettings::IniFormat).contains(kMarker);
}

// A small tmpfs of its own below the temporary folder, whose settings folder can be made read-only
// by a read-only bind mount over it; unmounted at the end.
struct SmallMount {
    QTemporaryDir parent;
    QString path = parent.filePath(QStringLiteral("store"));
    bool mounted = false;
    bool boundReadOnly = false;

    static bool run(const QString &program, const QStringList &arguments, QString *failure = nullptr)
    {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(program, arguments);
        const bool ok = tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
        if (!ok && failure)
            *failure = QString::fromLocal8Bit(tool.readAll()).trimmed() + tool.errorString();
        return ok;
    }
    QString mount()
    {
        QString failure;
        if (!QDir().mkpath(path))
            return QStringLiteral("no mount point");
        mounted = run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                QStringLiteral("size=4096k"), QStringLiteral("tmpfs"), path},
                      &failure);
        return mounted ? QString() : failure;
    }
    QString settingsFolder() const { return path + QStringLiteral("/ui/settings-user/Zolv"); }
    bool setReadOnly()
    {
        boundReadOnly = run(QStringLiteral("mount"), {QStringLiteral("--bind"), settingsFolder(), settingsFolder()})
            && run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), settingsFolder()});
        return boundReadOnly;
    }
    ~SmallMount()
    {
        if (boundReadOnly)
            run(QStringLiteral("umount"), {settingsFolder()});
        if (mounted)
            run(QStringLiteral("umount"), {QStringLiteral("-l"), path});
    }
};

// One engine run on the world's server from a given settings file, with a connected client.
struct Run {
    ServerEngine engine;
    std::unique_ptr<ControlTestClient> client;
    QJsonObject firstState;

    QString settingsFile() const { return settingsFileOf(engine.rootPath.isEmpty() ? engine.root.path() : engine.rootPath); }

    bool start(World &world, const QByteArray &settings, QString &error, const QString &rootPath = QString())
    {
        engine.rootPath = rootPath;
        if (!settings.isEmpty()
            && (!QDir().mkpath(QFileInfo(settingsFile()).path()) || !writeFile(settingsFile(), settings))) {
            error = QStringLiteral("settings not written");
            return false;
        }
        if (!engine.start(world.server().address(), error))
            return false;
        client = engine.connect();
        if (!client) {
            error = QStringLiteral("no control connection");
            return false;
        }
        firstState = client->firstState().value(QStringLiteral("state")).toObject();
        return true;
    }
    QJsonObject request(const QString &op, const QJsonObject &arguments = QJsonObject())
    {
        return client->request(engine.nextId++, op, arguments);
    }
    // The engine's state once its device inventory is known.
    QJsonObject discoveredState()
    {
        return ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return state.value(QStringLiteral("deviceDiscovery")).toObject().value(QStringLiteral("ready")).toBool();
        });
    }
    bool awaitRunning()
    {
        return !ServerEngine::awaitState(*client, [](const QJsonObject &state) {
                    return state.value(QStringLiteral("running")).toBool();
                }).isEmpty();
    }
    bool shutdown()
    {
        const bool ok = request(QStringLiteral("shutdown")).value(QStringLiteral("ok")).toBool();
        return ok && (engine.process.state() == QProcess::NotRunning || engine.process.waitForFinished(20000));
    }
};

// The settings an engine leaves after audio ran once on the world's microphone, speakers and
// headset, and stopped: the stored routing every case starts from.
QByteArray routedSettings(World &world, QString &error)
{
    Run run;
    if (!run.start(world, QByteArray(), error))
        return {};
    const QJsonObject started = run.engine.startAudio(*run.client);
    if (!started.value(QStringLiteral("ok")).toBool() || !run.awaitRunning()) {
        error = QStringLiteral("audio did not start: ") + text(started);
        return {};
    }
    run.request(QStringLiteral("stop"));
    if (!run.shutdown()) {
        error = QStringLiteral("the engine did not end");
        return {};
    }
    const QByteArray bytes = fileBytes(run.settingsFile());
    if (!QSettings(run.settingsFile(), QSettings::IniFormat).contains(QStringLiteral("devices/bindingsV1")))
        error = QStringLiteral("no routing stored");
    return bytes;
}

// The settings with the marker set, as an interrupted write leaves them, and `change` applied.
QByteArray withMarker(const QByteArray &settings, const std::function<void(QSettings &)> &change = {})
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("Engine.ini"));
    writeFile(file, settings);
    {
        QSettings stored(file, QSettings::IniFormat);
        stored.setValue(kMarker, true);
        if (change)
            change(stored);
    }
    return fileBytes(file);
}

// "start" with every device chosen anew (the world's microphone, speakers and headset) on the
// binding revision of `state`.
QJsonObject choiceAnew(const QJsonObject &state)
{
    QJsonObject arguments = ServerEngine::worldAudio();
    arguments.insert(QStringLiteral("routing"),
                     QJsonObject{{QStringLiteral("intent"), QStringLiteral("replace")},
                                 {QStringLiteral("revision"), state.value(QStringLiteral("startupRouting")).toObject().value(QStringLiteral("revision"))},
                                 {QStringLiteral("automatic"), false},
                                 {QStringLiteral("replaceRoles"), QJsonArray{QStringLiteral("input"), QStringLiteral("monitor"), QStringLiteral("output")}}});
    return arguments;
}

QJsonObject interruptedWriteOf(const QJsonObject &state)
{
    return state.value(QStringLiteral("startupRouting")).toObject().value(QStringLiteral("interruptedWrite")).toObject();
}

} // namespace

class TestRoutingResumeSoundServer : public QObject
{
    Q_OBJECT

    World m_world;
    QByteArray m_routed;

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(QStringLiteral(ZOLV_ENGINE_PATH)).isExecutable());
        QString reason;
        if (!m_world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        m_routed = routedSettings(m_world, reason);
        QVERIFY2(reason.isEmpty(), qPrintable(reason));
    }

    // A marker beside stored routing that reads back: the notice offers the resume, "start" stays
    // refused until it ran, the resume removes the marker alone and answers with the new report,
    // audio then starts on the stored devices, and a second resume finds nothing to do.
    void resumeCompletesTheWriteAndAudioStarts()
    {
        const QByteArray marked = withMarker(m_routed);
        Run run;
        QString reason;
        QVERIFY2(run.start(m_world, marked, reason), qPrintable(reason));
        QCOMPARE(run.firstState.value(QStringLiteral("error")).toString(), kInterrupted);
        const QJsonObject discovered = run.discoveredState();
        QCOMPARE(interruptedWriteOf(discovered).value(QStringLiteral("resumable")), QJsonValue(true));
        QCOMPARE(interruptedWriteOf(discovered).value(QStringLiteral("choosable")), QJsonValue(true));
        QCOMPARE(run.request(QStringLiteral("start")).value(QStringLiteral("error")).toString(), kInterrupted);
        const QVariantMap before = storedWithoutMarker(run.settingsFile());

        const QJsonObject resumed = run.request(QStringLiteral("routingResume"));
        QVERIFY2(resumed.value(QStringLiteral("ok")).toBool(), qPrintable(text(resumed)));
        const QJsonObject report = resumed.value(QStringLiteral("startupRouting")).toObject();
        QVERIFY2(!report.isEmpty() && !report.contains(QStringLiteral("interruptedWrite")), qPrintable(text(resumed)));
        QCOMPARE(report.value(QStringLiteral("output")).toString(), fixture::sinkId(QStringLiteral("headset")));
        QVERIFY(!storedMarker(run.settingsFile()));
        QCOMPARE(storedWithoutMarker(run.settingsFile()), before);

        const QJsonObject again = run.request(QStringLiteral("routingResume"));
        QCOMPARE(again.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(again.value(QStringLiteral("error")).toString(), kNothingToResume);
        QCOMPARE(storedWithoutMarker(run.settingsFile()), before);

        const QJsonObject started = run.engine.startAudio(*run.client, QJsonObject());
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(text(started)));
        const QJsonObject running = ServerEngine::awaitState(*run.client, [](const QJsonObject &state) {
            return state.value(QStringLiteral("running")).toBool();
        });
        QVERIFY2(!running.isEmpty(), "audio did not start after the resume");
        QCOMPARE(running.value(QStringLiteral("outputId")).toString(), fixture::sinkId(QStringLiteral("headset")));
        const QJsonObject whileRunning = run.request(QStringLiteral("routingResume"));
        QCOMPARE(whileRunning.value(QStringLiteral("ok")), QJsonValue(false));
        run.request(QStringLiteral("stop"));
        QVERIFY(run.shutdown());
        QVERIFY(!storedMarker(run.settingsFile()));
    }

    // Stored routing that does not read, or a store that takes no writes: the resume is refused with
    // the read's or the store's own message, and the marker and every byte of the file stay.
    void refusedResumeKeepsTheMarker_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<bool>("resumable");
        QTest::newRow("truncated output bindings")
            << withMarker(m_routed,
                          [](QSettings &stored) {
                              const QByteArray whole = stored.value(QStringLiteral("devices/bindingsV1")).toByteArray();
                              stored.setValue(QStringLiteral("devices/bindingsV1"), whole.left(whole.size() / 2));
                          })
            << false << kOutputsUnread << false;
        QTest::newRow("read-only store") << withMarker(m_routed) << true << kWriteFailed << true;
    }
    void refusedResumeKeepsTheMarker()
    {
        QFETCH(QByteArray, settings);
        QFETCH(bool, readOnly);
        QFETCH(QString, refusal);
        QFETCH(bool, resumable);
        SmallMount store;
        if (readOnly) {
            const QString failure = store.mount();
            if (!failure.isEmpty())
                QSKIP(qPrintable(QStringLiteral("a tmpfs cannot be mounted here (it needs root): ") + failure));
        }
        Run run;
        QString reason;
        QVERIFY2(run.start(m_world, settings, reason, readOnly ? store.path : QString()), qPrintable(reason));
        const QJsonObject discovered = run.discoveredState();
        QCOMPARE(interruptedWriteOf(discovered).value(QStringLiteral("resumable")), QJsonValue(resumable));
        if (readOnly)
            QVERIFY(store.setReadOnly());
        const QByteArray bytes = fileBytes(run.settingsFile());

        const QJsonObject resumed = run.request(QStringLiteral("routingResume"));
        QCOMPARE(resumed.value(QStringLiteral("ok")), QJsonValue(false));
        QVERIFY2(resumed.value(QStringLiteral("error")).toString().startsWith(refusal), qPrintable(text(resumed)));
        QCOMPARE(fileBytes(run.settingsFile()), bytes);
        const QJsonObject start = run.request(QStringLiteral("start"));
        QCOMPARE(start.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(fileBytes(run.settingsFile()), bytes);
        QVERIFY(storedMarker(run.settingsFile()));
        run.engine.process.kill();
        run.engine.process.waitForFinished();
    }

    // Stored output bindings that do not read: no resume, but a start that chooses every device
    // anew replaces the routing through the guarded write, which removes the marker; a choice the
    // engine refuses puts the refusal back. Keys outside the routing save stay as they were.
    void choosingAnewReplacesTheUnreadRouting()
    {
        const QByteArray marked = withMarker(m_routed, [](QSettings &stored) {
            const QByteArray whole = stored.value(QStringLiteral("devices/bindingsV1")).toByteArray();
            stored.setValue(QStringLiteral("devices/bindingsV1"), whole.left(whole.size() / 2));
        });
        Run run;
        QString reason;
        QVERIFY2(run.start(m_world, marked, reason), qPrintable(reason));
        const QJsonObject discovered = run.discoveredState();
        QCOMPARE(run.request(QStringLiteral("routingResume")).value(QStringLiteral("ok")), QJsonValue(false));
        const QString scene = QSettings(run.settingsFile(), QSettings::IniFormat).value(QStringLiteral("panelScenes/v5/workspace")).toString();
        QVERIFY(!scene.isEmpty());

        // A choice on a revision the engine no longer holds is refused by the start's own checks.
        QJsonObject stale = choiceAnew(discovered);
        QJsonObject staleRouting = stale.value(QStringLiteral("routing")).toObject();
        staleRouting.insert(QStringLiteral("revision"), staleRouting.value(QStringLiteral("revision")).toDouble() + 7);
        stale.insert(QStringLiteral("routing"), staleRouting);
        const QJsonObject refused = run.request(QStringLiteral("start"), stale);
        QCOMPARE(refused.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(refused.value(QStringLiteral("error")).toString(), QStringLiteral("设备绑定已改变，请刷新后重新选择"));
        const QJsonObject plain = run.request(QStringLiteral("start"));
        QCOMPARE(plain.value(QStringLiteral("ok")), QJsonValue(false));
        QVERIFY2(plain.value(QStringLiteral("error")).toString().startsWith(kOutputsUnread), qPrintable(text(plain)));
        QVERIFY(storedMarker(run.settingsFile()));

        const QJsonObject started = run.engine.startAudio(*run.client, choiceAnew(discovered));
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(text(started)));
        QVERIFY2(run.awaitRunning(), "audio did not start on the devices chosen anew");
        QVERIFY(ControlTestClient::spinUntil([&] { return !storedMarker(run.settingsFile()); }, 20000));
        QSettings stored(run.settingsFile(), QSettings::IniFormat);
        const QJsonDocument outputs = QJsonDocument::fromJson(stored.value(QStringLiteral("devices/bindingsV1")).toByteArray());
        QVERIFY2(outputs.isArray() && !outputs.array().isEmpty(), stored.value(QStringLiteral("devices/bindingsV1")).toByteArray().constData());
        QCOMPARE(stored.value(QStringLiteral("panelScenes/v5/workspace")).toString(), scene);
        run.request(QStringLiteral("stop"));
        QVERIFY(run.shutdown());

        // The next engine starts from the new routing without a notice.
        Run next;
        QVERIFY2(next.start(m_world, fileBytes(run.settingsFile()), reason), qPrintable(reason));
        QVERIFY2(next.firstState.value(QStringLiteral("error")).toString().isEmpty(),
                 qPrintable(next.firstState.value(QStringLiteral("error")).toString()));
        QVERIFY(next.shutdown());
    }

    // A scene that does not read beside the marker: neither way out is offered, as a later save would
    // replace the scene; a start choosing every device anew is refused and the file stays.
    void anUnreadSceneRulesBothWaysOut()
    {
        const QByteArray marked = withMarker(m_routed, [](QSettings &stored) {
            stored.setValue(QStringLiteral("panelScenes/v5/workspace"), QStringLiteral("{\"version\":"));
        });
        Run run;
        QString reason;
        QVERIFY2(run.start(m_world, marked, reason), qPrintable(reason));
        const QJsonObject discovered = run.discoveredState();
        const QJsonObject unfinished = interruptedWriteOf(discovered);
        QCOMPARE(unfinished.value(QStringLiteral("resumable")), QJsonValue(false));
        QCOMPARE(unfinished.value(QStringLiteral("choosable")), QJsonValue(false));
        const QByteArray bytes = fileBytes(run.settingsFile());
        QCOMPARE(run.request(QStringLiteral("routingResume")).value(QStringLiteral("ok")), QJsonValue(false));
        const QJsonObject start = run.request(QStringLiteral("start"), choiceAnew(discovered));
        QCOMPARE(start.value(QStringLiteral("ok")), QJsonValue(false));
        QCOMPARE(fileBytes(run.settingsFile()), bytes);
        run.engine.process.kill();
        run.engine.process.waitForFinished();
    }

    // The marker as an engine killed in the middle of a run of routing writes ("audioMode") leaves
    // it (the seed is printed; ZOLV_TEST_SEED repeats a run): the next engine resumes and audio starts.
    void resumeAfterAnEngineKilledWhileWriting()
    {
        const quint32 seed = qEnvironmentVariableIsSet("ZOLV_TEST_SEED") ? quint32(qEnvironmentVariableIntValue("ZOLV_TEST_SEED"))
                                                                         : QRandomGenerator::system()->generate();
        qInfo("killed writer seed %u", seed);
        QRandomGenerator random(seed);
        QByteArray killedBytes;
        for (int round = 0; round < 12 && killedBytes.isEmpty(); ++round) {
            Run writer;
            QString reason;
            QVERIFY2(writer.start(m_world, m_routed, reason), qPrintable(reason));
            QByteArray burst;
            for (int change = 0; change < 200; ++change)
                burst += writer.client->requestLine(writer.engine.nextId++, QStringLiteral("audioMode"),
                                                    QJsonObject{{QStringLiteral("mode"), change % 2 ? QStringLiteral("shared")
                                                                                                    : QStringLiteral("exclusive-low-latency")}});
            writer.client->write(burst);
            writer.client->socket().flush();
            QVERIFY(fixture::killAfterAcknowledgements(writer.engine.process, *writer.client, int(random.bounded(1u, 40u)), random));
            if (storedMarker(writer.settingsFile()))
                killedBytes = fileBytes(writer.settingsFile());
        }
        QVERIFY2(!killedBytes.isEmpty(), "no killed engine left the marker");

        Run run;
        QString reason;
        QVERIFY2(run.start(m_world, killedBytes, reason), qPrintable(reason));
        QCOMPARE(run.firstState.value(QStringLiteral("error")).toString(), kInterrupted);
        run.discoveredState();
        const QJsonObject resumed = run.request(QStringLiteral("routingResume"));
        QVERIFY2(resumed.value(QStringLiteral("ok")).toBool(), qPrintable(text(resumed)));
        QVERIFY(!storedMarker(run.settingsFile()));
        const QJsonObject started = run.engine.startAudio(*run.client, QJsonObject());
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(text(started)));
        QVERIFY2(run.awaitRunning(), "audio did not start after the resume");
        run.request(QStringLiteral("stop"));
        QVERIFY(run.shutdown());
    }

    // SIGKILL at a random moment of the resume's own write (the seed is printed; ZOLV_TEST_SEED
    // repeats a run): the next engine finds either the marker again, with its notice, or the
    // completed write; every other key is as it was.
    void killedDuringTheResume()
    {
        const quint32 seed = qEnvironmentVariableIsSet("ZOLV_TEST_SEED") ? quint32(qEnvironmentVariableIntValue("ZOLV_TEST_SEED"))
                                                                         : QRandomGenerator::system()->generate();
        qInfo("routing resume kill seed %u", seed);
        QRandomGenerator random(seed);
        const QByteArray marked = withMarker(m_routed);
        QTemporaryDir folder;
        const QString seedFile = folder.filePath(QStringLiteral("Engine.ini"));
        QVERIFY(writeFile(seedFile, marked));
        const QVariantMap routing = storedWithoutMarker(seedFile);
        int kept = 0;
        int completed = 0;
        for (int round = 0; round < 6; ++round) {
            Run killed;
            QString reason;
            QVERIFY2(killed.start(m_world, marked, reason), qPrintable(reason));
            killed.client->write(killed.client->requestLine(killed.engine.nextId++, QStringLiteral("routingResume"), QJsonObject()));
            killed.client->socket().flush();
            QThread::usleep(random.bounded(0u, 4000u));
            killed.engine.process.kill();
            QVERIFY(killed.engine.process.waitForFinished(10000));
            const QString file = killed.settingsFile();
            QCOMPARE(QSettings(file, QSettings::IniFormat).status(), QSettings::NoError);
            QCOMPARE(storedWithoutMarker(file), routing);
            const bool marker = storedMarker(file);
            marker ? ++kept : ++completed;

            Run next;
            QVERIFY2(next.start(m_world, fileBytes(file), reason), qPrintable(reason));
            QCOMPARE(next.firstState.value(QStringLiteral("error")).toString() == kInterrupted, marker);
            QVERIFY(next.shutdown());
        }
        qInfo("rounds with the marker kept %d, with the write completed %d", kept, completed);
    }
};

} // namespace test_routing_resume_sound_server

QTEST_GUILESS_MAIN(test_routing_resume_sound_server::TestRoutingResumeSoundServer)
#include "test_routing_resume_sound_server.moc"
