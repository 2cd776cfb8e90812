// The ZolvEngine executable takes over the system's playback on a private sound server: speakers
// (the default) and headphones with device facts, the null sinks "stream" (the live mix) and
// "system" (the takeover's virtual endpoint), two players that follow the default and one on the
// headphones. What the server does is read with pactl, outside the code under test. The crash
// rounds kill the engine (and every tenth round its guardians) at a random moment of the takeover.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/home_engine.h"
#include "fixtures/process_runs.h"
#include "fixtures/pulse_route_desk.h"
#include "fixtures/server_engine.h"
#include "fixtures/takeover_desk.h"
#include "fixtures/test_services.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
#include <thread>

namespace test_engine_takeover_server {

using fixture::sinkId;
using fixture::sourceId;

namespace {

const QString kInterruptedRoutingWrite = QStringLiteral("上次设备绑定保存未完成，已保留配置并关闭自动启动");

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kSocketName = QStringLiteral("Zolv.Engine.v1.takeover-server");
const QString kGuardianGone =
    QStringLiteral("系统声音接管已中断或被系统设置更改，Zolv 已停止；请检查输出后重新启动接管");
const QStringList kPhysicalSinks{QStringLiteral("speakers"), QStringLiteral("headphones"), QStringLiteral("micfeed")};
constexpr int kRounds = 50;
// How long the server's route may take to read as it was once the rollbacks have ended.
constexpr int kRestoreDeadlineMs = 2000;
// How long the guardians' rollbacks or an engine's recovery may take to their end: a few durable
// writes of the journals each, which a disk busy with another program's writes may hold for seconds.
constexpr int kRecoveryEndMs = 15000;
// The kill comes this many ms after the takeover request at most: past the route's admission and
// the output mute on this machine, so that some rounds kill an engine that holds both.
constexpr int kKillWindowMs = 1500;

// What must come back: the default sink, each stream's sink and each sink's mute.
struct ServerRoute {
    QString defaultSink;
    std::map<int, QString> streamSinks;
    QStringList mutes;
    bool operator==(const ServerRoute &) const = default;
};

QString describe(const ServerRoute &route)
{
    QStringList streams;
    for (const auto &[index, sink] : route.streamSinks)
        streams.append(QStringLiteral("%1>%2").arg(index).arg(sink));
    return QStringLiteral("default %1, streams %2, mutes %3").arg(route.defaultSink, streams.join(u' '), route.mutes.join(u' '));
}

} // namespace

class TestEngineTakeoverServer : public QObject
{
    Q_OBJECT

    zolv::testing::PulseRouteDesk m_desk;
    QList<qint64> m_players;

    QString sinkMute(const QString &sink)
    {
        QString output;
        m_desk.server.pactl({QStringLiteral("get-sink-mute"), sink}, &output);
        return output.trimmed();
    }

    // The server's index → name of its sinks or sources.
    std::map<int, QString> names(const QString &kind)
    {
        QString listing;
        m_desk.server.pactl({QStringLiteral("list"), QStringLiteral("short"), kind}, &listing);
        std::map<int, QString> found;
        for (const QString &line : listing.split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(u'\t');
            if (fields.size() > 1)
                found[fields[0].toInt()] = fields[1];
        }
        return found;
    }

    // Each stream of the players (the streams that were there before any engine) with its sink,
    // from one reading of the server's route.
    ServerRoute route()
    {
        const zolv::testing::PulseRouteDesk::RouteListing listing = m_desk.listRoute(m_players);
        ServerRoute now;
        now.defaultSink = listing.defaultSink;
        for (const auto &stream : listing.streams)
            now.streamSinks[stream.index] = stream.sink;
        for (const QString &sink : {QStringLiteral("speakers"), QStringLiteral("headphones"), QStringLiteral("stream"),
                                    QStringLiteral("system")})
            now.mutes.append(listing.muteOf(sink));
        return now;
    }

    // Record streams of what `sink` plays: on its monitor, or aimed at a stream playing there or at
    // one of the players' streams wherever it plays now. PulseAudio lists a stream's monitor on the
    // sink's monitor source; pipewire-pulse links it to the stream itself and lists no source, only
    // the stream as its target.
    int recordersOf(const QString &sink)
    {
        const std::map<int, QString> sources = names(QStringLiteral("sources"));
        const std::map<int, QString> sinks = names(QStringLiteral("sinks"));
        QString playing;
        m_desk.server.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &playing);
        QStringList streamsOnSink;
        for (const QString &line : playing.split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(u'\t');
            const auto named = fields.size() > 1 ? sinks.find(fields[1].toInt()) : sinks.end();
            if (named != sinks.end() && named->second == sink)
                streamsOnSink.append(fields[0]);
        }
        for (const qint64 player : m_players)
            streamsOnSink.append(QString::number(m_desk.sinkInputOf(player)));
        QString listing;
        m_desk.server.pactl({QStringLiteral("list"), QStringLiteral("source-outputs")}, &listing);
        static const QRegularExpression sourceLine(QStringLiteral("^\\s*Source: (\\d+)$"));
        static const QRegularExpression targetLine(QStringLiteral("^\\s*target\\.object = \"(\\d+)\"$"));
        int count = 0;
        for (const QString &entry : listing.split(QStringLiteral("Source Output #"), Qt::SkipEmptyParts)) {
            bool recorded = false;
            for (const QString &line : entry.split(u'\n')) {
                if (const auto match = sourceLine.match(line); match.hasMatch()) {
                    const auto named = sources.find(match.captured(1).toInt());
                    recorded = recorded || (named != sources.end() && named->second == sink + QStringLiteral(".monitor"));
                } else if (const auto aimed = targetLine.match(line); aimed.hasMatch()) {
                    recorded = recorded || streamsOnSink.contains(aimed.captured(1));
                }
            }
            count += recorded ? 1 : 0;
        }
        return count;
    }

    // A player that starts during the takeover on the default sink, a tone of peak kTonePeak: the
    // system source's capture reads that peak.
    void heardOnTheTakenSink(ControlTestClient &client)
    {
        constexpr float kTonePeak = 0.25f;
        constexpr int kRate = 48000;
        QTemporaryDir folder;
        QFile file(folder.filePath(QStringLiteral("tone.raw")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        std::vector<float> samples(std::size_t(kRate) * 2 * 10); // 10 s of stereo
        for (std::size_t frame = 0; frame < samples.size() / 2; ++frame)
            samples[2 * frame] = samples[2 * frame + 1] = kTonePeak * float(std::sin(2.0 * M_PI * 1000.0 * double(frame) / kRate));
        file.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * sizeof(float)));
        file.close();
        QProcess tone;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), m_desk.server.address());
        tone.setProcessEnvironment(environment);
        tone.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--raw"),
                                             QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                                             QStringLiteral("--channels=2"), QStringLiteral("--client-name=tone"),
                                             file.fileName()});
        QVERIFY(tone.waitForStarted(5000));
        double peak = 0.0; // the loudest reading seen, for the message
        const QJsonObject heard = fixture::ServerEngine::awaitState(client, [&](const QJsonObject &state) {
            const QJsonObject system = state.value(QStringLiteral("system")).toObject();
            const double read = system.value(QStringLiteral("inputPeak")).toDouble();
            peak = std::max(peak, read);
            // The meter's first readings of the tone may cover its start only: wait for its peak.
            return system.value(QStringLiteral("nonZeroFrames")).toDouble() > 0 && std::abs(read - kTonePeak) < 0.02;
        }, 10000);
        tone.kill();
        tone.waitForFinished(5000);
        QVERIFY2(!heard.isEmpty(), qPrintable(QStringLiteral("the tone was not heard at its peak (loudest reading %1)").arg(peak)));
    }

    qint64 waitForRoute(const ServerRoute &wanted, const QElapsedTimer &since)
    {
        while (since.elapsed() < kRestoreDeadlineMs) {
            if (route() == wanted)
                return since.elapsed();
            QTest::qWait(10);
        }
        return route() == wanted ? since.elapsed() : -1;
    }

    // An engine in a fresh home with its audio started and the takeover asked for and accepted.
    void startTakenOver(fixture::HomeEngine &home, std::unique_ptr<QProcess> &engine,
                        std::unique_ptr<ControlTestClient> &client, int &id)
    {
        QVERIFY(home.prepare());
        engine = home.start(m_desk.server.address());
        client = home.connect();
        QVERIFY(client);
        const QJsonObject started = fixture::startTakeoverAudio(*client, id);
        QVERIFY2(started.value("ok").toBool(), QJsonDocument(started).toJson().constData());
        const QJsonObject takeover = fixture::requestTakeover(*client, id);
        QVERIFY2(takeover.value("ok").toBool(), QJsonDocument(takeover).toJson().constData());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        fixture::addTakeoverSinks(m_desk);
        QString error;
        if (!m_desk.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        for (const QString &sink : {QString(), QString(), QStringLiteral("headphones")}) {
            const qint64 pid = m_desk.startPlayer(QStringLiteral("player-%1").arg(m_players.size()), sink);
            QVERIFY(pid > 0);
            m_players.append(pid);
        }
    }

    void cleanupTestCase() { m_desk.stopPlayers(); }

    // Every case starts from the layout: speakers the default, two players there, one on the
    // headphones, nothing muted.
    void init()
    {
        m_desk.server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")});
        for (int player = 0; player < m_players.size(); ++player)
            m_desk.server.pactl({QStringLiteral("move-sink-input"), QString::number(m_desk.sinkInputOf(m_players[player])),
                                 player == 2 ? QStringLiteral("headphones") : QStringLiteral("speakers")});
        for (const QString &sink : {QStringLiteral("speakers"), QStringLiteral("headphones")})
            m_desk.server.pactl({QStringLiteral("set-sink-mute"), sink, QStringLiteral("0")});
        QCOMPARE(m_desk.sinkOfPlayer(m_players[0]), QStringLiteral("speakers"));
        QCOMPARE(m_desk.sinkOfPlayer(m_players[2]), QStringLiteral("headphones"));
    }

    // The inventory lists the stereo null sinks without device facts as virtual endpoints recorded
    // from their monitors, under the names the server gives them; the sinks with device facts are
    // physical.
    void nullSinksAreVirtualEndpoints()
    {
        fixture::HomeEngine home{{}, kSocketName};
        QVERIFY(home.prepare());
        std::unique_ptr<QProcess> engine = home.start(m_desk.server.address());
        std::unique_ptr<ControlTestClient> client = home.connect();
        QVERIFY(client);
        QJsonObject outputs;
        fixture::ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
            for (const QJsonValue &entry : state.value("devices").toObject().value("outputs").toArray())
                outputs.insert(entry.toObject().value("nativeId").toString(), entry);
            return outputs.contains(QStringLiteral("pulse:sink:system"));
        });
        for (const QString &sink : {QStringLiteral("system"), QStringLiteral("stream")}) {
            const QJsonObject entry = outputs.value(QStringLiteral("pulse:sink:") + sink).toObject();
            QCOMPARE(entry.value("virtual"), QJsonValue(true));
            QCOMPARE(entry.value("recordingEndpointNativeId").toString(), QStringLiteral("pulse:source:%1.monitor").arg(sink));
            QCOMPARE(entry.value("name").toString(), QStringLiteral("Null Output")); // the server's description
            QCOMPARE(entry.value("cableMultichannel"), QJsonValue(false));
        }
        for (const QString &sink : kPhysicalSinks) {
            const QString physical = QStringLiteral("pulse:sink:") + sink;
            QVERIFY2(outputs.contains(physical), qPrintable(physical));
            QCOMPARE(outputs.value(physical).toObject().value("virtual"), QJsonValue(false));
            QCOMPARE(outputs.value(physical).toObject().value("recordingEndpointNativeId").toString(), QString());
        }
        fixture::HomeEngine::stop(*engine);
    }

    // The takeover: "system" becomes the default, the two players that follow the default move
    // there, the one on the headphones stays, and Zolv records what the sink plays, a player started
    // then too. The output mute silences every physical sink, one lease each, and lifts again. The
    // stop gives everything back and leaves no journal.
    void takeoverFollowedByStop()
    {
        const ServerRoute before = route();
        fixture::HomeEngine home{{}, kSocketName};
        std::unique_ptr<QProcess> engine;
        std::unique_ptr<ControlTestClient> client;
        int id = 1;
        startTakenOver(home, engine, client, id);
        if (QTest::currentTestFailed())
            return;

        const QJsonObject taken = fixture::ServerEngine::awaitState(*client, fixture::takeoverHolds);
        QVERIFY2(!taken.isEmpty(), "the route never became active");
        QCOMPARE(m_desk.defaultSink(), QStringLiteral("system"));
        QVERIFY(m_desk.playerReaches(m_players[0], QStringLiteral("system")));
        QVERIFY(m_desk.playerReaches(m_players[1], QStringLiteral("system")));
        QCOMPARE(m_desk.sinkOfPlayer(m_players[2]), QStringLiteral("headphones"));
        QTRY_VERIFY_WITH_TIMEOUT(recordersOf(QStringLiteral("system")) >= 1, 10000);
        QCOMPARE(fixture::leaseJournalsBelow(home.home.path()).size(), 1);
        heardOnTheTakenSink(*client);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(client->request(id++, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", true}})
                    .value("ok").toBool());
        // Every physical sink is muted, the headphones too (a spare lease the audio start asked for
        // there is given up for the takeover); the virtual sinks are not.
        for (const QString &sink : kPhysicalSinks)
            QTRY_COMPARE_WITH_TIMEOUT(sinkMute(sink), QStringLiteral("Mute: yes"), 15000);
        QCOMPARE(sinkMute(QStringLiteral("system")), QStringLiteral("Mute: no"));
        QCOMPARE(sinkMute(QStringLiteral("stream")), QStringLiteral("Mute: no"));
        const QJsonObject settledMute{{"requested", true}, {"pending", false}, {"error", ""}};
        QVERIFY(!fixture::ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
                     return state.value("windowsMonitorMute").toObject() == settledMute;
                 }).isEmpty());

        QVERIFY(client->request(id++, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", false}})
                    .value("ok").toBool());
        for (const QString &sink : kPhysicalSinks)
            QTRY_COMPARE_WITH_TIMEOUT(sinkMute(sink), QStringLiteral("Mute: no"), 15000);
        const QJsonObject stopped = client->request(id++, QStringLiteral("windowsSystemRouteStop"));
        QVERIFY2(stopped.value("ok").toBool(), QJsonDocument(stopped).toJson().constData());
        QElapsedTimer clock;
        clock.start();
        while (route() != before && clock.elapsed() < 10000)
            QTest::qWait(20);
        QVERIFY2(route() == before, qPrintable(describe(route()) + QStringLiteral(" / ") + describe(before)));
        QTRY_COMPARE_WITH_TIMEOUT(fixture::leaseJournalsBelow(home.home.path()), QStringList(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(recordersOf(QStringLiteral("system")), 0, 10000);
        fixture::HomeEngine::stop(*engine);
    }

    // The user picks the speakers again during the takeover: the lease ends, the engine stops
    // with its text, and the user's choice stays.
    void usersOwnDefaultEndsTheTakeover()
    {
        fixture::HomeEngine home{{}, kSocketName};
        std::unique_ptr<QProcess> engine;
        std::unique_ptr<ControlTestClient> client;
        int id = 1;
        startTakenOver(home, engine, client, id);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(m_desk.defaultSink(), QStringLiteral("system"), 15000);
        QVERIFY(m_desk.playerReaches(m_players[0], QStringLiteral("system")));
        // The guardian moves the route before the engine has read its "ready": a change of the user's
        // until then ends an acquisition, not a held takeover. The user's change comes once it holds.
        QVERIFY(!fixture::ServerEngine::awaitState(*client, fixture::takeoverHolds).isEmpty());

        QVERIFY(m_desk.server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")}));
        const QJsonObject ended = fixture::ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return state.value(QStringLiteral("windowsSystemRoute")).toObject().value(QStringLiteral("error")).toString()
                == kGuardianGone;
        });
        QVERIFY2(!ended.isEmpty(), "the engine never reported the ended takeover");
        QTest::qWait(300);
        QCOMPARE(m_desk.defaultSink(), QStringLiteral("speakers"));
        QTRY_COMPARE_WITH_TIMEOUT(fixture::leaseJournalsBelow(home.home.path()), QStringList(), 10000);
        fixture::HomeEngine::stop(*engine);
    }

    // The engine killed at a random moment from its takeover request to a while after the output
    // mute: by the time they end, its guardians have put back the default, every stream's sink and
    // every mute. Every tenth round the guardians die with it; the next engine start puts all back
    // by the end of its recovery. Every engine of the rounds runs in one home.
    void engineKilledDuringTakeover()
    {
        const quint32 seed = qEnvironmentVariableIsSet("ZOLV_TEST_SEED") ? quint32(qEnvironmentVariableIntValue("ZOLV_TEST_SEED"))
                                                                         : QRandomGenerator::global()->generate();
        qInfo("seed %u (set ZOLV_TEST_SEED to repeat)", seed);
        QRandomGenerator random(seed);
        const ServerRoute before = route();
        std::unique_ptr<fixture::HomeEngine> home(new fixture::HomeEngine{{}, kSocketName});
        QVERIFY(home->prepare());
        std::unique_ptr<QProcess> engine = home->start(m_desk.server.address());
        int killedHolding = 0;
        int interruptedWrites = 0;
        int muteAsked = 0;
        qint64 slowestRestoreMs = 0;
        for (int round = 1; round <= kRounds; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            std::unique_ptr<ControlTestClient> client = home->connect();
            QVERIFY2(client, qPrintable(where));
            int id = 1;
            QJsonObject started = fixture::startTakeoverAudio(*client, id);
            // A kill inside a routing write leaves its marker: the next engine keeps the stored
            // bindings but refuses every routing change and start, as it must. The rounds go on in a
            // new home; the route itself was already checked back.
            if (started.value("error").toString() == kInterruptedRoutingWrite) {
                ++interruptedWrites;
                client.reset();
                fixture::HomeEngine::stop(*engine);
                home.reset(new fixture::HomeEngine{{}, kSocketName});
                QVERIFY2(home->prepare(), qPrintable(where));
                engine = home->start(m_desk.server.address());
                client = home->connect();
                QVERIFY2(client, qPrintable(where));
                started = fixture::startTakeoverAudio(*client, id);
            }
            QVERIFY2(started.value("ok").toBool(), qPrintable(where + QJsonDocument(started).toJson()));
            QVERIFY2(fixture::awaitSettledAudio(*client, id), qPrintable(where));
            const bool killGuardians = round % 10 == 0;
            const int delayMs = int(random.bounded(kKillWindowMs));
            const pid_t enginePid = pid_t(engine->processId());
            QList<pid_t> guardians;
            std::thread killer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                guardians = fixture::guardiansOf(enginePid);
                ::kill(enginePid, SIGKILL);
                if (killGuardians)
                    for (const pid_t guardian : guardians)
                        ::kill(guardian, SIGKILL);
            });
            QElapsedTimer sinceRequest;
            sinceRequest.start();
            bool held = false;
            if (fixture::requestTakeover(*client, id).value("ok").toBool()) {
                held = !fixture::ServerEngine::awaitState(*client, fixture::takeoverHolds, kKillWindowMs).isEmpty();
                if (held)
                    muteAsked += client->request(id++, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", true}})
                                     .value("ok")
                                     .toBool();
            }
            killer.join();
            engine->waitForFinished(5000);
            const qint64 requestToKillMs = sinceRequest.elapsed();
            QElapsedTimer sinceKill;
            sinceKill.start();
            killedHolding += held && requestToKillMs >= delayMs ? 1 : 0;
            client.reset();

            // The route is back by the time the guardians have ended (killed with the engine, the
            // next engine's recovery puts it back before the journals go). Each of the journals'
            // durable writes waits for the disk, which another program's writes may hold for a
            // second or more: those ends are waited for, not a fixed time.
            if (killGuardians) {
                QTest::qWait(100);
                const ServerRoute left = route();
                engine = home->start(m_desk.server.address());
                QElapsedTimer sinceStart;
                sinceStart.start();
                QVERIFY2(ControlTestClient::spinUntil([&] { return fixture::leaseJournalsBelow(home->home.path()).isEmpty(); },
                                                      kRecoveryEndMs),
                         qPrintable(where + fixture::leaseJournalsBelow(home->home.path()).join(u' ')));
                slowestRestoreMs = std::max(slowestRestoreMs, sinceStart.elapsed());
                QElapsedTimer sinceEnd;
                sinceEnd.start();
                QVERIFY2(waitForRoute(before, sinceEnd) >= 0,
                         qPrintable(where + QStringLiteral(": ") + describe(route()) + QStringLiteral(", left ")
                                    + describe(left)));
            } else {
                // A guardian that put the route back ends; until then its user lock would refuse the
                // next engine's lease.
                QVERIFY2(ControlTestClient::spinUntil(
                             [&] { return std::none_of(guardians.begin(), guardians.end(), zolv::testing::processRuns); },
                             kRecoveryEndMs),
                         qPrintable(where));
                slowestRestoreMs = std::max(slowestRestoreMs, sinceKill.elapsed());
                QElapsedTimer sinceEnd;
                sinceEnd.start();
                QVERIFY2(waitForRoute(before, sinceEnd) >= 0,
                         qPrintable(where + QStringLiteral(" (kill at %1 ms): ").arg(delayMs) + describe(route())));
            }
            QVERIFY2(ControlTestClient::spinUntil([&] { return fixture::leaseJournalsBelow(home->home.path()).isEmpty(); }, 5000),
                     qPrintable(where + fixture::leaseJournalsBelow(home->home.path()).join(u' ')));
            if (!killGuardians)
                engine = home->start(m_desk.server.address());
        }
        qInfo("engine killed holding the route: %d, after asking the output mute: %d, inside a routing write: %d, of %d rounds; "
              "the slowest put the route back in %lld ms",
              killedHolding, muteAsked, interruptedWrites, kRounds, slowestRestoreMs);
        fixture::HomeEngine::stop(*engine);
    }
};

} // namespace test_engine_takeover_server

QTEST_GUILESS_MAIN(test_engine_takeover_server::TestEngineTakeoverServer)
#include "test_engine_takeover_server.moc"
