// Independent application sources over the real control socket of the ZolvEngine executable, in
// isolated storage over a simulated world whose players are spawned processes with declared tones:
// the refusals, a capture heard in the monitor, the switch to another player without a silent gap,
// the detach, and a selection that comes back after a restart.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/engine_program_world.h"
#include "fixtures/tone_measure.h"
#include "player_session.h"

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <functional>

namespace test_application_source_program {

using fixture::measure;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kPlayerSource = QStringLiteral("source-player");
const QString kOfflineSource = QStringLiteral("source-offline");
constexpr double kPlayerAHz = 440.0;
constexpr double kPlayerBHz = 660.0;
constexpr double kPlayerCHz = 550.0;
constexpr double kPlayerCAgainHz = 880.0;
constexpr double kPlayerAAmplitude = 0.3;
constexpr double kPlayerBAmplitude = 0.1;
constexpr double kAudible = 0.01;
constexpr double kLevelToleranceDb = 2.0;
constexpr std::size_t kWindow = 2400; // 50 ms

QJsonObject refusal(const QString &text)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

QJsonObject okAndError(const QJsonObject &reply)
{
    return {{QStringLiteral("ok"), reply.value(QStringLiteral("ok"))}, {QStringLiteral("error"), reply.value(QStringLiteral("error"))}};
}

QString json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestApplicationSourceProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;
    fixture::WavCopy m_headphones;
    qint64 m_playerA = 0;
    qint64 m_playerB = 0;
    qint64 m_playerC = 0;
    qint64 m_playerCAgain = 0; // the next run of player C
    // A player of its own program, the one instance of it the listing shows.
    QTemporaryDir m_programs;
    qint64 m_lonePlayer = 0;
    QString m_loneIdentity;
    QString m_playerIdentity;

    // The first frame from `from` on where, of ten 50 ms stretches in a row, at least eight play at
    // a level the predicate accepts (the simulated players' capture may drop a packet on a loaded
    // machine), with the median level of the ten; empty within the patience when none does.
    std::optional<std::pair<std::size_t, double>> steadyLevel(std::size_t from, const std::function<bool(double)> &accepts) const
    {
        constexpr std::size_t kSteadyWindows = 10;
        constexpr std::size_t kAcceptedWindows = 8;
        std::optional<std::pair<std::size_t, double>> found;
        ControlTestClient::spinUntil(
            [&] {
                const std::vector<float> played = m_headphones.samples();
                for (std::size_t first = from; (first + kSteadyWindows * kWindow) * 2 <= played.size();
                     first += kWindow / 2) {
                    std::vector<double> levels;
                    std::size_t accepted = 0;
                    for (std::size_t window = 0; window < kSteadyWindows; ++window) {
                        levels.push_back(measure(played, first + window * kWindow, kWindow).rms);
                        accepted += accepts(levels.back()) ? 1 : 0;
                    }
                    if (accepted >= kAcceptedWindows) {
                        std::nth_element(levels.begin(), levels.begin() + kSteadyWindows / 2, levels.end());
                        found = std::make_pair(first, levels[kSteadyWindows / 2]);
                        return true;
                    }
                }
                return false;
            },
            30000);
        return found;
    }

    // A request, asked again while the audio start has not settled.
    static QJsonObject ask(ControlTestClient &client, int &id, const QString &op, const QJsonObject &args)
    {
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = client.request(id++, op, args);
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
            },
            20000);
        return reply;
    }

    // Starts the engine, commits the session and starts audio with the silent microphone and the
    // headphones as monitor.
    void launchPlaying(ControlTestClient &client, int &id, const QJsonObject &document)
    {
        QByteArray why;
        QVERIFY2(m_world.launch(kEnginePath, client, &why), why.constData());
        const QJsonObject committed = client.request(
            id++, QStringLiteral("sessionCommit"), QJsonObject{{"schemaVersion", 5}, {"document", document}});
        QVERIFY2(committed.value("ok").toBool(), qPrintable(json(committed)));
        const QJsonObject started = fixture::EngineProgramWorld::startAudio(
            client, id,
            QJsonObject{{"input", fixture::worldEndpointId("mic")}, {"monitor", fixture::worldEndpointId("headphones")}});
        QVERIFY2(started.value("ok").toBool(), qPrintable(json(started)));
        // The players play on the headphones themselves: their copies are heard there only as the
        // user allows it (this test is about the captures, not the copy protection).
        const QJsonObject allowed = ask(client, id, "monitorCopyPolicy", QJsonObject{{"policy", "allow-copy"}});
        QVERIFY2(allowed.value("ok").toBool(), qPrintable(json(allowed)));
    }

    // The session with the player source's monitor send at another gain: a change to commit.
    static QJsonObject withPlayerSendGain(QJsonObject session, double gainDb)
    {
        QJsonArray sends = session.value("sends").toArray();
        for (qsizetype i = 0; i < sends.size(); ++i)
            if (sends.at(i).toObject().value("id") == QJsonValue("send-" + kPlayerSource + "-monitor")) {
                QJsonObject send = sends.at(i).toObject();
                send.insert("gainDb", gainDb);
                sends.replace(i, send);
            }
        session.insert("sends", sends);
        return session;
    }

    // Reads state pushes into `status` (the player source's entry) until `done` holds; false when
    // none does within the patience.
    static bool pushedStatus(ControlTestClient &client, QJsonObject &status, const std::function<bool()> &done)
    {
        return ControlTestClient::spinUntil(
            [&] {
                const QJsonObject message = client.readMessage(500);
                if (message.value(QStringLiteral("type")) != QLatin1String("state"))
                    return false;
                status = meterStatus(message.value("state").toObject(), kPlayerSource);
                return done();
            },
            30000);
    }

    // The selection's entry among the source meters of a state document.
    static QJsonObject meterStatus(const QJsonObject &state, const QString &sourceId)
    {
        return state.value(QStringLiteral("sessionMeters"))
            .toObject()
            .value(QStringLiteral("sources"))
            .toObject()
            .value(sourceId)
            .toObject()
            .value(QStringLiteral("status"))
            .toObject();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        // Detached, so that the players are not the engine's children but foreign processes.
        QVERIFY(QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, QString(), &m_playerA));
        QVERIFY(QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, QString(), &m_playerB));
        QVERIFY(QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, QString(), &m_playerC));
        QVERIFY(QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, QString(), &m_playerCAgain));
        const QString loneProgram = m_programs.filePath(QStringLiteral("loneplayer"));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), loneProgram));
        QVERIFY(QFile::setPermissions(loneProgram, QFile::permissions(loneProgram) | QFileDevice::ExeUser));
        QVERIFY(QProcess::startDetached(loneProgram, {QStringLiteral("600")}, QString(), &m_lonePlayer));
        m_loneIdentity = QFileInfo(QStringLiteral("/proc/%1/exe").arg(m_lonePlayer)).canonicalFilePath();
        QVERIFY(!m_loneIdentity.isEmpty());
        m_playerIdentity = QFileInfo(QStringLiteral("/proc/%1/exe").arg(m_playerA)).canonicalFilePath().toLower();
        QVERIFY(!m_playerIdentity.isEmpty());
        // A silent microphone: whatever the monitor plays comes from the players.
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, fixture::kToneHz, 0.0));
        QVERIFY(m_world.declarePlayers(QJsonArray{
            QJsonObject{{"ownerPid", double(m_playerA)}, {"endpointId", "headphones"}, {"frequency", kPlayerAHz}, {"amplitude", kPlayerAAmplitude}},
            QJsonObject{{"ownerPid", double(m_playerB)}, {"endpointId", "headphones"}, {"frequency", kPlayerBHz}, {"amplitude", kPlayerBAmplitude}},
            QJsonObject{{"ownerPid", double(m_playerC)}, {"endpointId", "headphones"}, {"frequency", kPlayerCHz}, {"amplitude", kPlayerAAmplitude}},
            QJsonObject{{"ownerPid", double(m_playerCAgain)}, {"endpointId", "headphones"}, {"frequency", kPlayerCAgainHz}, {"amplitude", kPlayerAAmplitude}},
            QJsonObject{{"ownerPid", double(m_lonePlayer)}, {"endpointId", "headphones"}, {"frequency", kPlayerAHz}, {"amplitude", kPlayerAAmplitude}},
        }));
        // Only player C, its next run and the lone player are listed (the others play without an
        // audio session): player C's application is found again once C alone has exited.
        QVERIFY(m_world.declareSessions(QStringLiteral("headphones"), {m_playerC, m_playerCAgain, m_lonePlayer}));
        m_headphones = fixture::WavCopy(m_world.wavOf(QStringLiteral("headphones")));
    }

    void cleanupTestCase()
    {
        for (const qint64 pid : {m_playerA, m_playerB, m_playerC, m_playerCAgain, m_lonePlayer})
            if (pid > 0)
                ::kill(pid_t(pid), SIGKILL);
    }

    // What the engine said on its way to a failure.
    void cleanup()
    {
        if (QTest::currentTestFailed() && m_world.launched())
            qWarning("engine output:\n%s", m_world.engine().readAllStandardError().right(6000).constData());
    }

    void attachSwitchDetachAndRestart()
    {
        ControlTestClient client;
        int id = 1;
        const QJsonObject session =
            fixture::playerSession({{kPlayerSource, m_playerIdentity}, {kOfflineSource, "/nonexistent/player.bin"}});
        launchPlaying(client, id, session);
        if (QTest::currentTestFailed())
            return;

        // Refusals.
        for (const char *builtIn : {"source-mic", "source-music", "source-system", "source-effects"})
            QCOMPARE(okAndError(ask(client, id, "sourceAttach",
                                               QJsonObject{{"sourceId", builtIn}, {"pid", double(m_playerA)}})),
                     refusal("请选择独立应用音源"));
        QCOMPARE(okAndError(ask(client, id, "sourceSelect", QJsonObject{{"sourceId", kOfflineSource}, {"pid", 0}})),
                 refusal("离线应用需要已安装的本地可执行文件身份"));
        QCOMPARE(okAndError(ask(
                     client, id, "sourceSelect",
                     QJsonObject{{"sourceId", kPlayerSource}, {"pid", double(QCoreApplication::applicationPid())}})),
                 refusal("应用身份与当前进程不符；未保存选择"));
        QCOMPARE(okAndError(ask(client, id, "externalStart", QJsonObject{{"mode", "system"}})),
                 refusal("音乐仅允许进程采集；应用通道支持进程或明确设备回环"));

        // Player A is heard once the admission pass attached its capture.
        const std::size_t beforeAttach = m_headphones.playedByNow();
        const QJsonObject attached =
            ask(client, id, "sourceAttach", QJsonObject{{"sourceId", kPlayerSource}, {"pid", double(m_playerA)}});
        QVERIFY2(attached.value("ok").toBool(), qPrintable(json(attached)));
        const auto heardA = steadyLevel(beforeAttach, [](double rms) { return rms > kAudible; });
        QVERIFY(heardA);

        // Switched to player B, which plays at a third of A's amplitude: B alone is heard from then
        // on, at its own level, never both players at once.
        const std::size_t switchedAt = m_headphones.playedByNow();
        const QJsonObject switched =
            ask(client, id, "sourceAttach", QJsonObject{{"sourceId", kPlayerSource}, {"pid", double(m_playerB)}});
        QVERIFY2(switched.value("ok").toBool(), qPrintable(json(switched)));
        const double expectedB = heardA->second * kPlayerBAmplitude / kPlayerAAmplitude;
        const auto heardB = steadyLevel(switchedAt, [&](double rms) {
            return std::fabs(20.0 * std::log10(std::max(rms, 1e-9) / expectedB)) < kLevelToleranceDb;
        });
        QVERIFY(heardB);
        QVERIFY(heardA->first < switchedAt);

        // Detached: the source's capture is gone and nothing more is heard.
        QCOMPARE(okAndError(ask(client, id, "sourceDetach", QJsonObject{{"sourceId", kPlayerSource}})),
                 (QJsonObject{{"ok", true}, {"error", ""}}));
        QVERIFY(m_headphones.silentAfter(m_headphones.playedByNow()));

        // The inline application source takes player A: accepted at once, heard once its capture
        // runs; the system source may not take the same process tree; the stop silences it.
        const QJsonObject playerA{{"mode", "process"}, {"pid", double(m_playerA)}};
        const QJsonObject pending = ask(client, id, "externalStart", playerA);
        QVERIFY2(pending.value("ok").toBool() && pending.value("accepted").toBool() && pending.value("pending").toBool()
                     && !pending.contains("error"),
                 qPrintable(json(pending)));
        QCOMPARE(okAndError(ask(client, id, "systemStart", playerA)),
                 refusal("两个采集源包含同一进程树，或设备回环可能重复包含应用；本次未启动"));
        QVERIFY(steadyLevel(m_headphones.playedByNow(), [](double rms) { return rms > kAudible; }));
        QCOMPARE(ask(client, id, "externalStop", {}).value("ok"), QJsonValue(true));
        QVERIFY(m_headphones.silentAfter(m_headphones.playedByNow()));

        // A selection made without a capture is saved and comes back after a restart, offline.
        QCOMPARE(okAndError(ask(client, id, "sourceSelect",
                                           QJsonObject{{"sourceId", kPlayerSource}, {"pid", double(m_playerA)}})),
                 (QJsonObject{{"ok", true}, {"error", ""}}));
        // The scene keeps its own copy of the selections, written by the scene save that a session
        // change leaves pending and that an orderly end of the engine carries out.
        const QJsonObject changed =
            ask(client, id, "sessionCommit", QJsonObject{{"schemaVersion", 5}, {"document", withPlayerSendGain(session, -1.0)}});
        QVERIFY2(changed.value("ok").toBool(), qPrintable(json(changed)));
        m_world.engine().terminate();
        QVERIFY(m_world.engine().waitForFinished(30000));
        ControlTestClient again;
        QByteArray why;
        QVERIFY2(m_world.launch(kEnginePath, again, &why, true), why.constData());
        const QJsonObject restored = meterStatus(again.firstState().value("state").toObject(), kPlayerSource);
        QCOMPARE(restored.value("selected"), QJsonValue(true));
        QCOMPARE(restored.value("captureState"), QJsonValue("offline"));
    }

    // A captured player that exits: its capture reports the end, the engine queues the source for
    // the fast recovery, retires the dead capture and starts the player's next run once the listing
    // shows it, heard at its own pitch.
    void exitedPlayerIsRestartedByFastRecovery()
    {
        ControlTestClient client;
        int id = 1;
        launchPlaying(client, id, fixture::playerSession({{kPlayerSource, m_playerIdentity}}));
        if (QTest::currentTestFailed())
            return;
        const std::size_t beforeAttach = m_headphones.playedByNow();
        const QJsonObject attached =
            ask(client, id, "sourceAttach", QJsonObject{{"sourceId", kPlayerSource}, {"pid", double(m_playerC)}});
        QVERIFY2(attached.value("ok").toBool(), qPrintable(json(attached)));
        QVERIFY(steadyLevel(beforeAttach, [](double rms) { return rms > kAudible; }));

        QCOMPARE(::kill(pid_t(m_playerC), SIGKILL), 0);
        // The capture reports the end of the process; the engine queues the source.
        QJsonObject status;
        QVERIFY2(pushedStatus(client, status, [&] { return status.value("captureState") == QJsonValue("ended"); }),
                 qPrintable(json(status)));
        QByteArray log;
        const QByteArray queued = QByteArrayLiteral("Zolv fast recover app source \"source-player\" ended");
        QVERIFY2(ControlTestClient::spinUntil(
                     [&] {
                         log += m_world.engine().readAllStandardError();
                         return log.contains(queued);
                     },
                     30000),
                 log.right(2000).constData());
        // The dead capture is retired and the application looked up again: the listing now shows
        // the one other run of the player, whose capture starts.
        const std::size_t beforeRestart = m_headphones.playedByNow();
        QVERIFY2(pushedStatus(client, status,
                              [&] {
                                  return status.value("pid") == QJsonValue(double(m_playerCAgain))
                                      && status.value("captureState") == QJsonValue("capturing");
                              }),
                 qPrintable(json(status)));
        QVERIFY(m_headphones.toneAfter(beforeRestart, kPlayerCAgainHz));
    }

    // The platform refuses the capture (access denied): the identity is refused and the source says
    // so; once the user allowed it, the user's explicit start makes a new capture, which runs.
    void refusedCaptureWaitsForTheUser()
    {
        constexpr std::uint32_t kAccessDenied = 0x80070005u;
        const QString refused = QStringLiteral("应用采集已由系统停止或拒绝；请确认权限后重新明确选择，未自动重启");
        QVERIFY(m_world.scriptCaptureActivation(kAccessDenied, 1));
        ControlTestClient client;
        int id = 1;
        const QJsonObject session = fixture::playerSession({{kPlayerSource, m_loneIdentity}});
        launchPlaying(client, id, session);
        QVERIFY(m_world.scriptCaptureActivation(0));
        if (QTest::currentTestFailed())
            return;
        const QJsonObject attached =
            ask(client, id, "sourceAttach", QJsonObject{{"sourceId", kPlayerSource}, {"pid", double(m_lonePlayer)}});
        QVERIFY2(attached.value("ok").toBool(), qPrintable(json(attached)));
        QJsonObject status;
        QVERIFY2(pushedStatus(client, status, [&] { return status.value("error") == QJsonValue(refused); }),
                 qPrintable(json(status)));

        // The user starts it explicitly: a new capture is made and runs. (One that the platform
        // refused again could end before any push showed it: a push carries the newest state.)
        const QJsonObject again =
            ask(client, id, "sourceAttach", QJsonObject{{"sourceId", kPlayerSource}, {"pid", double(m_lonePlayer)}});
        QVERIFY2(again.value("ok").toBool(), qPrintable(json(again)));
        QVERIFY2(pushedStatus(client, status,
                              [&] {
                                  return status.value("pid") == QJsonValue(double(m_lonePlayer))
                                      && status.value("captureState") == QJsonValue("capturing");
                              }),
                 qPrintable(json(status)));
    }
};

} // namespace test_application_source_program

QTEST_GUILESS_MAIN(test_application_source_program::TestApplicationSourceProgram)
#include "test_application_source_program.moc"
