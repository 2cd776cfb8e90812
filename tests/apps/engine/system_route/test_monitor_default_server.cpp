// The ZolvEngine executable on a private sound server laid out as a desktop whose default output is
// the speakers, with the headphones as Zolv's physical monitor: the audio start makes the monitor
// the default playback, and every end of the engine (stop, shutdown, SIGTERM, SIGKILL at several
// moments, a kill that takes the guardians too) puts the user's default and the streams that follow
// it back. What the server does is read with pactl, outside the code under test.
//
// The same table runs on a private PipeWire world too (ZOLV_TEST_SOUND_SERVER=pipewire, the
// fixtures' switch), where WirePlumber makes each new default a moment after it was asked for.
// ZOLV_TEST_SERVER_WORLD names a further world's layout; only "pulseaudio" (the default) is laid out.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/home_engine.h"
#include "fixtures/process_runs.h"
#include "fixtures/pulse_route_desk.h"
#include "fixtures/server_engine.h"
#include "fixtures/takeover_desk.h"
#include "fixtures/test_services.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace test_monitor_default_server {

using fixture::sinkId;
using fixture::sourceId;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kSocketName = QStringLiteral("Zolv.Engine.v1.monitor-default-server");
// The user's default must be back this soon after the end of the engine.
constexpr int kRestoreDeadlineMs = 3000;
// A guardian's rollback ends with durable journal writes, which a busy disk may hold for seconds.
constexpr int kRecoveryEndMs = 15000;
constexpr int kMoveWaitMs = 20000;
constexpr int kSettleMs = 1500;

// How the engine's run ends.
enum class Ending {
    Stop,              // "stop", then the engine quits
    Shutdown,          // "shutdown"
    Terminate,         // SIGTERM
    KillBeforeStart,   // SIGKILL before any start
    KillDuringStart,   // SIGKILL a while after "start" was asked (the move may be under way)
    KillAfterMove,     // SIGKILL once the monitor is the default
    KillWithGuardians, // SIGKILL of the engine and its guardians; the next start puts it back
    KillDuringTakeover // SIGKILL while the system route takeover holds the default
};

QString worldName()
{
    return qEnvironmentVariable("ZOLV_TEST_SERVER_WORLD", QStringLiteral("pulseaudio"));
}

} // namespace

} // namespace test_monitor_default_server

Q_DECLARE_METATYPE(test_monitor_default_server::Ending)

namespace test_monitor_default_server {

class TestMonitorDefaultServer : public QObject
{
    Q_OBJECT

    zolv::testing::PulseRouteDesk m_desk;
    // Two players that follow the default, one that the user put on the cable.
    QList<qint64> m_players;

    QStringList playerSinks()
    {
        QStringList sinks;
        for (const qint64 player : m_players)
            sinks.append(m_desk.sinkOfPlayer(player));
        return sinks;
    }

    // The default and the players' sinks as the user left them with `defaultSink` as the default.
    QStringList userRoute(const QString &defaultSink) { return {defaultSink, defaultSink, defaultSink, QStringLiteral("cable")}; }
    QStringList route() { return QStringList{m_desk.defaultSink()} + playerSinks(); }

    // Waits for the route until `since` shows the deadline; the time on `since` when it came, -1
    // when it never did.
    qint64 waitForRoute(const QStringList &wanted, const QElapsedTimer &since, int deadlineMs)
    {
        while (since.elapsed() < deadlineMs) {
            if (route() == wanted)
                return since.elapsed();
            QTest::qWait(10);
        }
        return route() == wanted ? since.elapsed() : -1;
    }

    static QJsonObject monitorAudio()
    {
        return {{QStringLiteral("input"), sourceId(QStringLiteral("microphone"))},
                {QStringLiteral("monitor"), sinkId(QStringLiteral("headphones"))},
                {QStringLiteral("output"), sinkId(QStringLiteral("stream"))}};
    }

    // "start" on the monitor layout, asked again while the inventory does not list the devices yet.
    static QJsonObject startAudio(ControlTestClient &client, int &id)
    {
        const QStringList waiting{QStringLiteral("所选输入设备当前不可用"),
                                  QStringLiteral("所选输出设备或声道当前不可用，请检查连接并重新选择")};
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = client.request(id++, QStringLiteral("start"), monitorAudio());
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("device_inventory_pending"))
                    && !waiting.contains(reply.value(QStringLiteral("error")).toString());
            },
            kMoveWaitMs);
        return reply;
    }

    // Until the monitor is the default, with the players that follow the default there, and has
    // held under one lease for a while: the spare output's first try gives the default back for a
    // moment, and the engine moves it once more afterwards.
    bool moveHeld(const fixture::HomeEngine &home)
    {
        const QStringList moved{QStringLiteral("headphones"), QStringLiteral("headphones"), QStringLiteral("headphones"),
                                QStringLiteral("cable")};
        QElapsedTimer settled;
        return ControlTestClient::spinUntil(
            [&] {
                if (route() != moved || fixture::leaseJournalsBelow(home.home.path()).size() != 1)
                    settled.invalidate();
                else if (!settled.isValid())
                    settled.start();
                return settled.isValid() && settled.elapsed() >= kSettleMs;
            },
            kMoveWaitMs);
    }

    // The engine's guardians as it ends them (they outlive it a while).
    QList<pid_t> m_endingGuardians;

    void killAll(pid_t engine, bool guardiansToo)
    {
        m_endingGuardians = fixture::guardiansOf(engine);
        // The guardians first: one that saw its engine die would put the default back at once.
        if (guardiansToo)
            for (const pid_t guardian : fixture::guardiansOf(engine))
                ::kill(guardian, SIGKILL);
        ::kill(engine, SIGKILL);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        if (worldName() != QLatin1String("pulseaudio"))
            QSKIP("only the private PulseAudio world is laid out for this test");
        fixture::addTakeoverSinks(m_desk);
        QString error;
        if (!m_desk.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        for (const QString &sink : {QString(), QString(), QStringLiteral("cable")}) {
            const qint64 pid = m_desk.startPlayer(QStringLiteral("player-%1").arg(m_players.size()), sink);
            QVERIFY(pid > 0);
            m_players.append(pid);
        }
    }

    void cleanupTestCase() { m_desk.stopPlayers(); }

    // Every case starts from the speakers as the default with the two players there.
    void init()
    {
        m_desk.server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")});
        for (int player = 0; player < m_players.size(); ++player)
            m_desk.server.pactl({QStringLiteral("move-sink-input"), QString::number(m_desk.sinkInputOf(m_players[player])),
                                 player == 2 ? QStringLiteral("cable") : QStringLiteral("speakers")});
        QCOMPARE(route(), userRoute(QStringLiteral("speakers")));
    }

    void everyEndGivesTheDefaultBack_data()
    {
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<int>("killDelayMs");
        QTest::newRow("stop") << Ending::Stop << 0;
        QTest::newRow("shutdown") << Ending::Shutdown << 0;
        QTest::newRow("SIGTERM") << Ending::Terminate << 0;
        QTest::newRow("SIGKILL before the start") << Ending::KillBeforeStart << 0;
        QTest::newRow("SIGKILL 100 ms into the start") << Ending::KillDuringStart << 100;
        QTest::newRow("SIGKILL 400 ms into the start") << Ending::KillDuringStart << 400;
        QTest::newRow("SIGKILL 900 ms into the start") << Ending::KillDuringStart << 900;
        QTest::newRow("SIGKILL after the move") << Ending::KillAfterMove << 0;
        QTest::newRow("SIGKILL with the guardians") << Ending::KillWithGuardians << 0;
        QTest::newRow("SIGKILL during a takeover") << Ending::KillDuringTakeover << 0;
    }

    // The start moves the default (and the players that follow it) to the monitor under a lease;
    // however the engine ends, the user's default and the players come back within 3 s, and no
    // lease journal is left.
    void everyEndGivesTheDefaultBack()
    {
        QFETCH(Ending, ending);
        QFETCH(int, killDelayMs);
        const QStringList before = route();
        fixture::HomeEngine home{{}, kSocketName};
        QVERIFY(home.prepare());
        std::unique_ptr<QProcess> engine = home.start(m_desk.server.address());
        std::unique_ptr<ControlTestClient> client = home.connect();
        QVERIFY(client);
        const pid_t enginePid = pid_t(engine->processId());
        int id = 1;
        // A failed check leaves no engine behind for the next case.
        const auto stopEngine = qScopeGuard([&] {
            client.reset();
            if (engine->state() != QProcess::NotRunning)
                fixture::HomeEngine::stop(*engine);
        });

        QElapsedTimer sinceEnd;
        m_endingGuardians.clear();
        if (ending == Ending::KillBeforeStart) {
            sinceEnd.start();
            killAll(enginePid, false);
        } else if (ending == Ending::KillDuringStart) {
            std::thread killer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(killDelayMs));
                killAll(enginePid, false);
            });
            startAudio(*client, id);
            killer.join();
            sinceEnd.start();
        } else {
            const QJsonObject started = startAudio(*client, id);
            QVERIFY2(started.value("ok").toBool(), QJsonDocument(started).toJson().constData());
            QVERIFY(fixture::awaitSettledAudio(*client, id));
            QVERIFY2(moveHeld(home), qPrintable(route().join(u' ') + QStringLiteral(" journals: ")
                                                + fixture::leaseJournalsBelow(home.home.path()).join(u' ')));
            if (ending == Ending::KillDuringTakeover) {
                const QJsonObject takeover = fixture::requestTakeover(*client, id);
                QVERIFY2(takeover.value("ok").toBool(), QJsonDocument(takeover).toJson().constData());
                QVERIFY(!fixture::ServerEngine::awaitState(*client, fixture::takeoverHolds).isEmpty());
                QTRY_COMPARE_WITH_TIMEOUT(m_desk.defaultSink(), QStringLiteral("system"), kMoveWaitMs);
            }
            m_endingGuardians = fixture::guardiansOf(enginePid);
            switch (ending) {
            case Ending::Stop: {
                const QJsonObject stopped = client->request(id++, QStringLiteral("stop"));
                sinceEnd.start();
                QVERIFY2(stopped.value("ok").toBool(), QJsonDocument(stopped).toJson().constData());
                break;
            }
            case Ending::Shutdown:
                client->request(id++, QStringLiteral("shutdown"));
                sinceEnd.start();
                break;
            case Ending::Terminate:
                sinceEnd.start();
                engine->terminate();
                break;
            case Ending::KillWithGuardians:
                sinceEnd.start();
                killAll(enginePid, true);
                break;
            default:
                sinceEnd.start();
                killAll(enginePid, false);
                break;
            }
        }

        if (ending == Ending::KillWithGuardians) {
            // Nobody is left to put the default back: the next start of the engine does, from the journal.
            QVERIFY(engine->waitForFinished(10000));
            QTest::qWait(200);
            QCOMPARE(m_desk.defaultSink(), QStringLiteral("headphones"));
            client.reset();
            engine = home.start(m_desk.server.address());
            sinceEnd.start();
        }
        const qint64 restoredMs = waitForRoute(before, sinceEnd, kRestoreDeadlineMs);
        QVERIFY2(restoredMs >= 0, qPrintable(route().join(u' ') + QStringLiteral(" / ") + before.join(u' ')));
        qInfo("the default came back %lld ms after the end", restoredMs);
        QVERIFY2(ControlTestClient::spinUntil([&] { return fixture::leaseJournalsBelow(home.home.path()).isEmpty(); },
                                              kRecoveryEndMs),
                 qPrintable(fixture::leaseJournalsBelow(home.home.path()).join(u' ')));
        client.reset();
        if (engine->state() != QProcess::NotRunning)
            fixture::HomeEngine::stop(*engine);
        // Its guardians have ended too: their user lock would refuse the next case's lease.
        QVERIFY(ControlTestClient::spinUntil(
            [&] { return std::none_of(m_endingGuardians.begin(), m_endingGuardians.end(), zolv::testing::processRuns); },
            kRecoveryEndMs));
        QCOMPARE(route(), before);
    }

    // A default the user picks while the engine runs stays the user's after the stop.
    void theUsersOwnChoiceIsKept()
    {
        fixture::HomeEngine home{{}, kSocketName};
        QVERIFY(home.prepare());
        std::unique_ptr<QProcess> engine = home.start(m_desk.server.address());
        std::unique_ptr<ControlTestClient> client = home.connect();
        QVERIFY(client);
        int id = 1;
        QVERIFY(startAudio(*client, id).value("ok").toBool());
        QVERIFY(fixture::awaitSettledAudio(*client, id));
        // The user picks a default once the engine's move is done (a pick within its retries is
        // taken over by the move that follows).
        QVERIFY2(moveHeld(home), qPrintable(route().join(u' ')));

        QVERIFY(m_desk.server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("micfeed")}));
        QVERIFY(m_desk.playerReaches(m_players[0], QStringLiteral("micfeed")));
        // The lease ends by itself and leaves the user's choice alone.
        QTRY_VERIFY_WITH_TIMEOUT(fixture::leaseJournalsBelow(home.home.path()).isEmpty(), kRecoveryEndMs);
        QTest::qWait(500);
        QCOMPARE(m_desk.defaultSink(), QStringLiteral("micfeed"));
        QVERIFY(client->request(id++, QStringLiteral("stop")).value("ok").toBool());
        QTest::qWait(500);
        QCOMPARE(route(), userRoute(QStringLiteral("micfeed")));
        client.reset();
        fixture::HomeEngine::stop(*engine);
        QCOMPARE(route(), userRoute(QStringLiteral("micfeed")));
    }

    // Where the user's default already is the monitor, nothing is moved, and a kill leaves it there.
    void aMonitorThatIsTheDefaultIsLeftAlone()
    {
        QVERIFY(m_desk.server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("headphones")}));
        QVERIFY(m_desk.playerReaches(m_players[0], QStringLiteral("headphones")));
        const QStringList before = route();
        fixture::HomeEngine home{{}, kSocketName};
        QVERIFY(home.prepare());
        std::unique_ptr<QProcess> engine = home.start(m_desk.server.address());
        std::unique_ptr<ControlTestClient> client = home.connect();
        QVERIFY(client);
        int id = 1;
        QVERIFY(startAudio(*client, id).value("ok").toBool());
        QVERIFY(fixture::awaitSettledAudio(*client, id));
        QTest::qWait(1000);
        QCOMPARE(route(), before);
        const pid_t enginePid = pid_t(engine->processId());
        killAll(enginePid, false);
        QVERIFY(engine->waitForFinished(5000));
        QTest::qWait(500);
        QCOMPARE(route(), before);
    }
};

} // namespace test_monitor_default_server

QTEST_GUILESS_MAIN(test_monitor_default_server::TestMonitorDefaultServer)
#include "test_monitor_default_server.moc"
