// The ZolvEngine executable on a private sound server with its own guardian processes: the user's
// "outputMuted" mutes the physical sinks (speakers and headphones, with device facts) through one
// guardian lease each, never the virtual cable; unmuting puts them back and leaves no journal.
// The next engine start after guardians and engine died holding the mutes gives the outputs back.
// What the server does is read with pactl.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/pulse_route_desk.h"
#include "fixtures/server_engine.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>

#include <csignal>

namespace test_engine_guardian_server {

using fixture::ServerEngine;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kSocketName = QStringLiteral("Zolv.Engine.v1.guardian-server");

} // namespace

class TestEngineGuardianServer : public QObject
{
    Q_OBJECT

    zolv::testing::PulseRouteDesk m_desk;

    QString sinkMute(const QString &sink)
    {
        QString output;
        m_desk.server.pactl({QStringLiteral("get-sink-mute"), sink}, &output);
        return output.trimmed();
    }

    // The engine program on this server in a private home of its own, not in isolated storage.
    std::unique_ptr<QProcess> startEngine(const QString &home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
        env.insert(QStringLiteral("PULSE_SERVER"), m_desk.server.address());
        env.remove(QStringLiteral("ZOLV_AUDIO_WORLD"));
        env.remove(QStringLiteral("ZOLV_TEST_ROOT"));
        auto engine = std::make_unique<QProcess>();
        engine->setProcessEnvironment(env);
        engine->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        engine->start(kEnginePath, {QStringLiteral("--audio-host"), QStringLiteral("server"), QStringLiteral("--socket"),
                                    kSocketName});
        return engine;
    }

    // The guardian processes the engine started.
    static QList<pid_t> guardiansOf(pid_t engine)
    {
        QList<pid_t> found;
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const pid_t pid = pid_t(entry.toInt(&number));
            QFile status(QStringLiteral("/proc/%1/status").arg(entry));
            QFile command(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (!number || !status.open(QIODevice::ReadOnly) || !command.open(QIODevice::ReadOnly))
                continue;
            const bool child = status.readAll().contains(QByteArray("\nPPid:\t") + QByteArray::number(engine) + '\n');
            if (child && command.readAll().split('\0').contains("--system-route-guardian"))
                found.append(pid);
        }
        return found;
    }

    static QStringList journals(const QString &folder)
    {
        QStringList found;
        QDirIterator files(folder, {QStringLiteral("system-route-lease.json")}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext())
            found.append(files.next());
        return found;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QString error;
        if (!m_desk.start(error))
            QSKIP(qPrintable(error));
    }

    void outputMutedMutesThePhysicalSinks()
    {
        ServerEngine engine;
        QString error;
        QVERIFY2(engine.start(m_desk.server.address(), error), qPrintable(error));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        QVERIFY(client->request(engine.nextId++, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", true}})
                    .value("ok").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: yes"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("headphones")), QStringLiteral("Mute: yes"), 15000);
        QCOMPARE(sinkMute(QStringLiteral("cable")), QStringLiteral("Mute: no"));
        const QJsonObject muted = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            const QJsonObject mute = state.value("windowsMonitorMute").toObject();
            return mute.value("requested").toBool() && !mute.value("pending").toBool();
        });
        QVERIFY2(!muted.isEmpty(), "the state never showed the mute active");
        QCOMPARE(muted.value("windowsMonitorMute").toObject().value("error").toString(), QString());
        QCOMPARE(journals(engine.root.path()).size() + journals(engine.home.path()).size(), 2);

        QVERIFY(client->request(engine.nextId++, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", false}})
                    .value("ok").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: no"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("headphones")), QStringLiteral("Mute: no"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(journals(engine.root.path()).size() + journals(engine.home.path()).size(), 0, 10000);
    }

    // Guardians that die holding their mutes leave the outputs muted, and the engine dies with them:
    // the next engine start rolls every monitor mute's journal back within 2 s. Both engines run in
    // one private home (an isolated storage root serves one run only).
    void nextStartUnmutesWhatDeadGuardiansHeld()
    {
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("run"))));
        QVERIFY(QFile::setPermissions(home.filePath(QStringLiteral("run")),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        std::unique_ptr<QProcess> first = startEngine(home.path());
        QVERIFY(first->waitForStarted(5000));
        ControlTestClient client;
        const QString socket = home.filePath(QStringLiteral("run/zolv/")) + kSocketName;
        QVERIFY(ControlTestClient::spinUntil([&] { return QFileInfo::exists(socket) && client.connectTo(socket); }, 20000));
        QVERIFY(client.request(1, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", true}})
                    .value("ok").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: yes"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("headphones")), QStringLiteral("Mute: yes"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(journals(home.path()).size(), 2, 5000);
        const QList<pid_t> guardians = guardiansOf(pid_t(first->processId()));
        QCOMPARE(guardians.size(), 2);
        for (const pid_t guardian : guardians)
            ::kill(guardian, SIGKILL);
        first->kill();
        QVERIFY(first->waitForFinished(5000));
        QTest::qWait(300);
        QCOMPARE(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: yes"));  // nobody gave it back

        QElapsedTimer sinceStart;
        sinceStart.start();
        std::unique_ptr<QProcess> second = startEngine(home.path());
        while (sinceStart.elapsed() < 2000
               && (sinkMute(QStringLiteral("speakers")) != QLatin1String("Mute: no")
                   || sinkMute(QStringLiteral("headphones")) != QLatin1String("Mute: no")))
            QTest::qWait(20);
        QCOMPARE(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: no"));
        QCOMPARE(sinkMute(QStringLiteral("headphones")), QStringLiteral("Mute: no"));
        QCOMPARE(journals(home.path()), QStringList());
        second->terminate();
        if (!second->waitForFinished(10000))
            second->kill();
    }
};

} // namespace test_engine_guardian_server

QTEST_GUILESS_MAIN(test_engine_guardian_server::TestEngineGuardianServer)
#include "test_engine_guardian_server.moc"
