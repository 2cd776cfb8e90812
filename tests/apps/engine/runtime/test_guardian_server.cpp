// The guardian on a private sound server: speakers (the default) and headphones with device facts,
// a null sink "cable" taken over, two players that follow the default and one on the headphones.
// This test program is the guardian (started as "--system-route-guardian") and, for the crash
// rounds, also the engine that asks for the lease ("--lease-holder"), so that it can be killed.
// What the server does is read with pactl.

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/system_route/process_route_guardians.h"
#include "fixtures/guardian_lease_holder.h"
#include "fixtures/pulse_route_desk.h"
#include "fixtures/test_services.h"
#include "platform/host/timing/services.h"
#include "platform/route_guardian/journal/route_journal.h"
#include "platform/route_guardian/process/client/system_route_guardian_client.h"
#include "platform/route_guardian/process/ownership/system_route_user_mutex.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace test_guardian_server {

namespace {

using namespace zolv::platform::route_guardian;
using fixture::installServerHost;
using fixture::kHolderArgument;
using fixture::kRecoverArgument;

const QString kCable = QStringLiteral("pulse:sink:cable");
constexpr int kRounds = 50;
// How long the server's route may take to read as it was once a rollback has ended.
constexpr int kRestoreDeadlineMs = 2000;
// How long a guardian's rollback or an engine's recovery may take to its end: a few durable writes of
// the journal, each of which a disk busy with another program's writes may hold for seconds.
constexpr int kRecoveryEndMs = 15000;
// The engine is killed within this many ms of its start: from before its lease request to a while
// after the guardian admitted it.
constexpr int kKillWindowMs = 700;

// What the round compares: the default sink, each player's sink and the three sinks' mutes.
struct ServerRoute {
    QString defaultSink;
    QStringList playerSinks;
    QStringList mutes;
    bool operator==(const ServerRoute &) const = default;
};

} // namespace

class TestGuardianServer : public QObject
{
    Q_OBJECT

    zolv::testing::PulseRouteDesk m_desk;
    QTemporaryDir m_home;
    QList<qint64> m_players;
    QList<qint64> m_guardians;
    int m_serial = 0;

    QProcessEnvironment environment() const { return fixture::guardianEnvironment(m_home.path(), QStringLiteral("server")); }

    QString freshDirectory() { return m_home.filePath(QStringLiteral("journals/lease-%1").arg(++m_serial)); }

    QString sinkMute(const QString &sink)
    {
        QString output;
        m_desk.server.pactl({QStringLiteral("get-sink-mute"), sink}, &output);
        return output.trimmed();
    }

    // One reading of the server's route (three pactl runs), so that a poll of it sees one moment.
    ServerRoute route()
    {
        const zolv::testing::PulseRouteDesk::RouteListing listing = m_desk.listRoute(m_players);
        ServerRoute now;
        now.defaultSink = listing.defaultSink;
        for (const auto &stream : listing.streams)
            now.playerSinks.append(stream.sink);
        for (const QString &sink : {QStringLiteral("speakers"), QStringLiteral("headphones"), QStringLiteral("cable")})
            now.mutes.append(listing.muteOf(sink));
        return now;
    }

    // Waits up to the deadline for the route; the ms it took, -1 when it never came.
    qint64 waitForRoute(const ServerRoute &wanted, const QElapsedTimer &since)
    {
        while (since.elapsed() < kRestoreDeadlineMs) {
            if (route() == wanted)
                return since.elapsed();
            QTest::qWait(10);
        }
        return route() == wanted ? since.elapsed() : -1;
    }

    std::unique_ptr<SystemRouteGuardianClient> client()
    {
        GuardianLaunch launch = ownGuardianLaunch();
        launch.environment = environment();
        return createSystemRouteGuardianClient(std::move(launch));
    }

    static int admit(SystemRouteGuardianClient &guardian, const QString &directory, QString &error)
    {
        SystemRouteLeaseRequest request;
        request.ingress = kCable;
        request.directory = directory;
        request.changeDefaults = true;
        if (!acquireSystemRouteLease(guardian, request, error))
            return 2;
        int result = 0;
        (void)QTest::qWaitFor([&] { return (result = exchangeGuardianRequest(guardian, error)) != 0; }, 10000);
        return result;
    }

    std::unique_ptr<QProcess> startHolder(const QString &directory, bool recoverOnly = false)
    {
        auto holder = std::make_unique<QProcess>();
        holder->setProcessEnvironment(environment());
        QStringList arguments{QString::fromLatin1(kHolderArgument), directory};
        if (recoverOnly)
            arguments.append(QString::fromLatin1(kRecoverArgument));
        holder->start(QCoreApplication::applicationFilePath(), arguments);
        return holder;
    }

    // The line of the process's output that starts with `start`, empty when none came in time;
    // `seen` gets everything it said meanwhile.
    static QByteArray waitForLine(QProcess &process, const QByteArray &start, int timeoutMs, QByteArray &seen)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            process.waitForReadyRead(20);
            seen += process.readAllStandardOutput();
            for (const QByteArray &line : seen.split('\n')) {
                if (line.startsWith(start))
                    return line;
            }
            if (process.state() == QProcess::NotRunning)
                break;
        }
        return {};
    }

    // No guardian or recovery holds the user-wide mutex. A guardian gives it up as it exits, just
    // after it has put the route back and removed its journal; until then the next engine's
    // guardian is refused.
    static bool userMutexFree()
    {
        std::unique_ptr<SystemRouteUserMutex> mutex;
        QString error;
        return acquireSystemRouteUserMutex(mutex, error, QByteArray());
    }

    static QString journalText(const QString &directory)
    {
        QFile journal(directory + u'/' + QLatin1String(kRouteJournalFileName));
        return journal.open(QIODevice::ReadOnly) ? QString::fromUtf8(journal.readAll()) : QStringLiteral("none");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(fixture::prepareGuardianHome(m_home.path()));
        QString error;
        if (!m_desk.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        installServerHost();
        for (const QString &sink : {QString(), QString(), QStringLiteral("headphones")}) {
            const qint64 pid = m_desk.startPlayer(QStringLiteral("player-%1").arg(m_players.size()), sink);
            QVERIFY(pid > 0);
            m_players.append(pid);
        }
        QCOMPARE(route().playerSinks, (QStringList{"speakers", "speakers", "headphones"}));
    }

    void cleanupTestCase()
    {
        for (const qint64 pid : m_guardians)
            ::kill(pid_t(pid), SIGKILL);
        m_desk.stopPlayers();
        zolv::engine::installAudioHostChoice(nullptr);
    }

    // The takeover: the cable becomes the default, the players that follow the default go with it,
    // the one on the headphones stays; the release puts everything back and leaves no journal.
    void takeoverAndRelease()
    {
        const ServerRoute before = route();
        const QString directory = freshDirectory();
        auto guardian = client();
        QString error;
        QCOMPARE(admit(*guardian, directory, error), 1);
        ServerRoute taken = before;
        taken.defaultSink = QStringLiteral("cable");
        taken.playerSinks = QStringList{"cable", "cable", "headphones"};
        QElapsedTimer clock;
        clock.start();
        QVERIFY(waitForRoute(taken, clock) >= 0);
        QVERIFY(QFile::exists(directory + u'/' + QLatin1String(kRouteJournalFileName)));

        releaseSystemRouteLease(*guardian);
        QCOMPARE(systemRouteGuardianStatus(*guardian).value("error").toString(), QString());
        clock.start();
        QVERIFY(waitForRoute(before, clock) >= 0);
        QVERIFY(!QFile::exists(directory + u'/' + QLatin1String(kRouteJournalFileName)));
    }

    // The user picks another output during the takeover: the lease ends by itself and the user's
    // choice stays.
    void userChoiceEndsTheLease()
    {
        const QString directory = freshDirectory();
        auto guardian = client();
        QString error;
        QCOMPARE(admit(*guardian, directory, error), 1);
        QTRY_COMPARE(m_desk.defaultSink(), QStringLiteral("cable"));
        QVERIFY(m_desk.server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("headphones")}));
        QTRY_VERIFY_WITH_TIMEOUT(!isSystemRouteGuardianHealthy(*guardian), 5000);
        releaseSystemRouteLease(*guardian);
        QCOMPARE(systemRouteGuardianStatus(*guardian).value("error").toString(), QString());
        QTest::qWait(200);
        QCOMPARE(m_desk.defaultSink(), QStringLiteral("headphones"));
        QVERIFY(!QFile::exists(directory + u'/' + QLatin1String(kRouteJournalFileName)));
        QVERIFY(m_desk.server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")}));
        // The server lets a player whose own sink became the default follow the default from then on.
        QVERIFY(m_desk.server.pactl({QStringLiteral("move-sink-input"), QString::number(m_desk.sinkInputOf(m_players.at(2))),
                                     QStringLiteral("headphones")}));
        QTRY_COMPARE(route().playerSinks, (QStringList{"speakers", "speakers", "headphones"}));
    }

    // The physical outputs muted along with Zolv's own: one mute lease per sink with device facts,
    // side by side; a virtual sink is refused; each release unmutes its sink.
    void physicalOutputsMutedOneLeaseEach()
    {
        std::vector<std::unique_ptr<SystemRouteGuardianClient>> leases;
        for (const QString sink : {QStringLiteral("speakers"), QStringLiteral("headphones"), QStringLiteral("cable")}) {
            auto guardian = client();
            SystemRouteLeaseRequest request;
            request.ingress = QStringLiteral("pulse:sink:") + sink;
            request.directory = freshDirectory();
            request.muteOutput = true;
            QString error;
            QVERIFY(acquireSystemRouteLease(*guardian, request, error));
            int result = 0;
            (void)QTest::qWaitFor([&] { return (result = exchangeGuardianRequest(*guardian, error)) != 0; }, 10000);
            if (sink == QLatin1String("cable")) {
                QCOMPARE(result, 2);
                QCOMPARE(error, QStringLiteral("Monitor mute requires a verified physical playback device"));
                releaseSystemRouteLease(*guardian);
                continue;
            }
            QCOMPARE(result, 1);
            QTRY_COMPARE(sinkMute(sink), QStringLiteral("Mute: yes"));
            leases.push_back(std::move(guardian));
        }
        QCOMPARE(sinkMute(QStringLiteral("cable")), QStringLiteral("Mute: no"));
        // The one-listing reading of the route the crash rounds compare sees the same mutes.
        QCOMPARE(route().mutes, (QStringList{"Mute: yes", "Mute: yes", "Mute: no"}));
        for (auto &lease : leases) {
            QVERIFY(isSystemRouteGuardianHealthy(*lease));
            releaseSystemRouteLease(*lease);
            QCOMPARE(systemRouteGuardianStatus(*lease).value("error").toString(), QString());
        }
        QCOMPARE(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: no"));
        QCOMPARE(sinkMute(QStringLiteral("headphones")), QStringLiteral("Mute: no"));
    }

    // The engine killed at a random moment of the takeover: its guardian has put the route back by the
    // time it ends. Every tenth round the guardian is killed too, once it holds the lease; the next
    // engine start puts the route back by the end of its recovery.
    void engineKilledDuringTakeover()
    {
        const quint32 seed = qEnvironmentVariableIsSet("ZOLV_TEST_SEED") ? quint32(qEnvironmentVariableIntValue("ZOLV_TEST_SEED"))
                                                                         : QRandomGenerator::global()->generate();
        qInfo("seed %u (set ZOLV_TEST_SEED to repeat)", seed);
        QRandomGenerator random(seed);
        const ServerRoute before = route();
        const QString directory = freshDirectory();
        int killedHolding = 0;
        int killedBeforeAsking = 0;
        qint64 slowestRestoreMs = 0;
        for (int round = 1; round <= kRounds; ++round) {
            std::unique_ptr<QProcess> holder = startHolder(directory);
            QVERIFY(holder->waitForStarted(5000));
            const bool killGuardian = round % 10 == 0;
            if (killGuardian) {
                QByteArray said;
                const QByteArray admitted = waitForLine(*holder, "admitted ", 10000, said);
                QVERIFY2(!admitted.isEmpty(),
                         qPrintable(QStringLiteral("round %1: the engine said \"%2\"").arg(round).arg(QString::fromUtf8(said))));
                const qint64 guardianPid = admitted.mid(9).trimmed().toLongLong();
                m_guardians.append(guardianPid);
                ::kill(pid_t(guardianPid), SIGKILL);
                holder->kill();
                holder->waitForFinished(2000);
                QTest::qWait(100);
                QCOMPARE(m_desk.defaultSink(), QStringLiteral("cable"));  // nobody put it back

                // The next engine's recovery puts the route back before it says so. Each of the
                // journal's durable writes waits for the disk, which another program's writes may
                // hold for a second or more: its end is waited for, not a fixed time.
                std::unique_ptr<QProcess> next = startHolder(directory, true);
                QElapsedTimer sinceStart;
                sinceStart.start();
                QVERIFY(next->waitForStarted(5000));
                QVERIFY2(next->state() == QProcess::NotRunning || next->waitForFinished(kRecoveryEndMs),
                         qPrintable(QStringLiteral("round %1").arg(round)));
                slowestRestoreMs = std::max(slowestRestoreMs, sinceStart.elapsed());
                QCOMPARE(next->readAllStandardOutput(), QByteArray("recovered\n"));
                QElapsedTimer sinceEnd;
                sinceEnd.start();
                QVERIFY2(waitForRoute(before, sinceEnd) >= 0, qPrintable(QStringLiteral("round %1").arg(round)));
            } else {
                QTest::qWait(int(random.bounded(kKillWindowMs)));
                holder->kill();
                holder->waitForFinished(2000);
                const QByteArray said = holder->readAllStandardOutput();
                killedHolding += said.contains("admitted") ? 1 : 0;
                killedBeforeAsking += said.contains("recovered") ? 0 : 1;
                // Its guardian puts the route back before it ends (and lets go of the mutex): the
                // end is waited for, as above. With the engine gone, a guardian that has not taken
                // the mutex yet changes nothing.
                QElapsedTimer sinceKill;
                sinceKill.start();
                QTRY_VERIFY_WITH_TIMEOUT(userMutexFree(), kRecoveryEndMs);
                slowestRestoreMs = std::max(slowestRestoreMs, sinceKill.elapsed());
                QElapsedTimer sinceEnd;
                sinceEnd.start();
                QVERIFY2(waitForRoute(before, sinceEnd) >= 0,
                         qPrintable(QStringLiteral("round %1: %2 on %3; the engine said \"%4\"; the journal: %5")
                                        .arg(round)
                                        .arg(route().defaultSink, route().playerSinks.join(u','), QString::fromUtf8(said),
                                             journalText(directory))));
            }
            // The guardian's journal goes with its rollback, and the guardian with its mutex.
            QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(directory + u'/' + QLatin1String(kRouteJournalFileName)), 2000);
            QTRY_VERIFY_WITH_TIMEOUT(userMutexFree(), 2000);
        }
        qInfo("engine killed before asking: %d, while holding: %d, of %d rounds; the slowest put the route back in %lld ms",
              killedBeforeAsking, killedHolding, kRounds - kRounds / 10, slowestRestoreMs);
    }
};

} // namespace test_guardian_server

int main(int argc, char **argv)
{
    if (const int code = fixture::runGuardianProgramMode(argc, argv, test_guardian_server::kCable); code >= 0)
        return code;
    QCoreApplication application(argc, argv);
    test_guardian_server::TestGuardianServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_guardian_server.moc"
