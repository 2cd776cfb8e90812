// The ZolvEngine executable takes over the system's playback on a private sound server: speakers
// (the default) and headphones with device facts, the null sinks "stream" (the live mix) and
// "system" (the takeover's virtual endpoint), two players that follow the default and one on the
// headphones. What the server does is read with pactl, outside the code under test. The crash
// rounds kill the engine (and every tenth round its guardians) at a random moment of the takeover.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/pulse_route_desk.h"
#include "fixtures/server_engine.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <map>
#include <thread>

namespace test_engine_takeover_server {

using fixture::sinkId;
using fixture::sourceId;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kSocketName = QStringLiteral("Zolv.Engine.v1.takeover-server");
const QString kGuardianGone =
    QStringLiteral("系统声音接管已中断或被 Windows 设置更改，Zolv 已停止；请检查输出后重新启动接管");
constexpr int kRounds = 50;
constexpr int kRestoreDeadlineMs = 2000;
constexpr int kEngineWaitMs = 20000;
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

    // Each stream of the players (the streams that were there before any engine) with its sink.
    ServerRoute route()
    {
        ServerRoute now;
        now.defaultSink = m_desk.defaultSink();
        for (const qint64 pid : m_players)
            now.streamSinks[m_desk.sinkInputOf(pid)] = m_desk.sinkOfPlayer(pid);
        for (const QString &sink : {QStringLiteral("speakers"), QStringLiteral("headphones"), QStringLiteral("stream"),
                                    QStringLiteral("system")})
            now.mutes.append(sinkMute(sink));
        return now;
    }

    // How many recording streams take the source.
    int recordersOf(const QString &source)
    {
        QString listing;
        m_desk.server.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &listing);
        const std::map<int, QString> sources = names(QStringLiteral("sources"));
        int count = 0;
        for (const QString &line : listing.split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(u'\t');
            const auto named = fields.size() > 1 ? sources.find(fields[1].toInt()) : sources.end();
            count += named != sources.end() && named->second == source ? 1 : 0;
        }
        return count;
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

    // The engine program on this server in a private home: every start in one home is the next
    // start of the same installation.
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

    static bool prepareHome(const QTemporaryDir &home)
    {
        return QDir().mkpath(home.filePath(QStringLiteral("run")))
            && QFile::setPermissions(home.filePath(QStringLiteral("run")),
                                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    static std::unique_ptr<ControlTestClient> connectTo(const QTemporaryDir &home)
    {
        auto client = std::make_unique<ControlTestClient>();
        const QString socket = home.filePath(QStringLiteral("run/zolv/")) + kSocketName;
        if (!ControlTestClient::spinUntil([&] { return QFileInfo::exists(socket) && client->connectTo(socket); }, kEngineWaitMs))
            return nullptr;
        return client;
    }

    // Audio from the microphone, monitored on the speakers, the live mix on the "stream" sink:
    // asked again while the inventory does not list the devices yet. (The audio start makes the
    // physical monitor the default playback; the server lets a player whose own sink became the
    // default follow the default from then on, so the headphones player's sink never is.)
    static QJsonObject startAudio(ControlTestClient &client, int &id)
    {
        const QJsonObject arguments{{QStringLiteral("input"), sourceId(QStringLiteral("microphone"))},
                                    {QStringLiteral("monitor"), sinkId(QStringLiteral("speakers"))},
                                    {QStringLiteral("output"), sinkId(QStringLiteral("stream"))}};
        const QStringList waiting{QStringLiteral("所选输入设备当前不可用"),
                                  QStringLiteral("所选输出设备或声道当前不可用，请检查连接并重新选择")};
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = client.request(id++, QStringLiteral("start"), arguments);
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("device_inventory_pending"))
                    && !waiting.contains(reply.value(QStringLiteral("error")).toString());
            },
            kEngineWaitMs);
        return reply;
    }

    static QJsonObject takeoverRequest() { return {{QStringLiteral("deviceId"), sinkId(QStringLiteral("system"))}}; }

    // Whether the engine refused the takeover only because its audio start has not settled yet.
    static bool audioUnsettled(const QJsonObject &reply)
    {
        return reply.value(QStringLiteral("code")) == QJsonValue(QStringLiteral("lifecycle_busy"))
            || reply.value(QStringLiteral("error")).toString() == QLatin1String("等待已确认的音频设备；静音选择保持不变");
    }

    // The takeover request, asked again while the engine's audio start settles.
    static QJsonObject startTakeover(ControlTestClient &client, int &id)
    {
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = client.request(id++, QStringLiteral("windowsSystemRouteStart"), takeoverRequest());
                return !audioUnsettled(reply);
            },
            kEngineWaitMs);
        return reply;
    }

    // Until the audio runs and its start no longer holds requests back: a "set" of no setting is
    // refused as busy until then, and changes nothing.
    static bool awaitSettledAudio(ControlTestClient &client, int &id)
    {
        if (fixture::ServerEngine::awaitState(client, [](const QJsonObject &state) {
                return state.value(QStringLiteral("running")).toBool();
            }).isEmpty())
            return false;
        return ControlTestClient::spinUntil(
            [&] {
                const QJsonObject reply = client.request(id++, QStringLiteral("set"), QJsonObject{{"path", "noSuchSetting"}, {"value", true}});
                return !reply.isEmpty() && reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
            },
            kEngineWaitMs);
    }

    static QString routeStatus(const QJsonObject &state)
    {
        return state.value(QStringLiteral("windowsSystemRoute")).toObject().value(QStringLiteral("status")).toString();
    }

    static QStringList journals(const QString &folder)
    {
        QStringList found;
        QDirIterator files(folder, {QStringLiteral("system-route-lease.json")}, QDir::Files | QDir::Hidden,
                           QDirIterator::Subdirectories);
        while (files.hasNext())
            found.append(files.next());
        return found;
    }

    // The engine's guardian processes.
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

    static bool running(pid_t pid) { return ::kill(pid, 0) == 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }

    static void stopEngine(QProcess &engine)
    {
        engine.terminate();
        if (!engine.waitForFinished(10000)) {
            engine.kill();
            engine.waitForFinished(5000);
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        m_desk.server.addModule(QStringLiteral("module-null-sink sink_name=stream rate=48000 channels=2"));
        m_desk.server.addModule(QStringLiteral("module-null-sink sink_name=system rate=48000 channels=2"));
        m_desk.server.addModule(QStringLiteral("module-null-sink sink_name=micfeed rate=48000 sink_properties=device.bus=pci"));
        m_desk.server.addModule(QStringLiteral("module-remap-source master=micfeed.monitor source_name=microphone "
                                               "source_properties='device.description=Microphone device.form_factor=microphone'"));
        QString error;
        if (!m_desk.start(error))
            QSKIP(qPrintable(error));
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

    // The inventory lists the null sinks as stereo virtual endpoints recorded from their monitors;
    // the sinks with device facts are physical outputs.
    void nullSinksAreVirtualEndpoints()
    {
        QTemporaryDir home;
        QVERIFY(prepareHome(home));
        std::unique_ptr<QProcess> engine = startEngine(home.path());
        std::unique_ptr<ControlTestClient> client = connectTo(home);
        QVERIFY(client);
        QJsonObject outputs;
        fixture::ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
            for (const QJsonValue &entry : state.value("devices").toObject().value("outputs").toArray())
                outputs.insert(entry.toObject().value("nativeId").toString(), entry);
            return outputs.contains(QStringLiteral("pulse:sink:system"));
        });
        const QJsonObject system = outputs.value(QStringLiteral("pulse:sink:system")).toObject();
        QCOMPARE(system.value("virtual"), QJsonValue(true));
        QCOMPARE(system.value("recordingEndpointNativeId").toString(), QStringLiteral("pulse:source:system.monitor"));
        QCOMPARE(outputs.value(QStringLiteral("pulse:sink:stream")).toObject().value("virtual"), QJsonValue(true));
        for (const QString &physical : {QStringLiteral("pulse:sink:speakers"), QStringLiteral("pulse:sink:headphones"),
                                        QStringLiteral("pulse:sink:micfeed")}) {
            QVERIFY2(outputs.contains(physical), qPrintable(physical));
            QCOMPARE(outputs.value(physical).toObject().value("virtual"), QJsonValue(false));
            QCOMPARE(outputs.value(physical).toObject().value("recordingEndpointNativeId").toString(), QString());
        }
        stopEngine(*engine);
    }

    // The takeover: "system" becomes the default, the two players that follow the default move
    // there, the one on the headphones stays, and Zolv records the sink's monitor. The output
    // mute silences the monitor. The stop gives everything back and leaves no journal.
    void takeoverFollowedByStop()
    {
        const ServerRoute before = route();
        QTemporaryDir home;
        QVERIFY(prepareHome(home));
        std::unique_ptr<QProcess> engine = startEngine(home.path());
        std::unique_ptr<ControlTestClient> client = connectTo(home);
        QVERIFY(client);
        int id = 1;
        const QJsonObject started = startAudio(*client, id);
        QVERIFY2(started.value("ok").toBool(), QJsonDocument(started).toJson().constData());
        const QJsonObject takeover = startTakeover(*client, id);
        QVERIFY2(takeover.value("ok").toBool(), QJsonDocument(takeover).toJson().constData());

        const QJsonObject taken = fixture::ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return routeStatus(state) == QLatin1String("active") || routeStatus(state) == QLatin1String("capturing-muted");
        });
        QVERIFY2(!taken.isEmpty(), "the route never became active");
        QCOMPARE(m_desk.defaultSink(), QStringLiteral("system"));
        QVERIFY(m_desk.playerReaches(m_players[0], QStringLiteral("system")));
        QVERIFY(m_desk.playerReaches(m_players[1], QStringLiteral("system")));
        QCOMPARE(m_desk.sinkOfPlayer(m_players[2]), QStringLiteral("headphones"));
        QTRY_VERIFY_WITH_TIMEOUT(recordersOf(QStringLiteral("system.monitor")) >= 1, 10000);
        QCOMPARE(journals(home.path()).size(), 1);

        QVERIFY(client->request(id++, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", true}})
                    .value("ok").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(sinkMute(QStringLiteral("speakers")), QStringLiteral("Mute: yes"), 15000);
        // The headphones' mute lease still stays pending while the takeover holds, so the monitor's
        // mute and the untouched virtual sinks are what is judged here.
        QCOMPARE(sinkMute(QStringLiteral("system")), QStringLiteral("Mute: no"));
        QCOMPARE(sinkMute(QStringLiteral("stream")), QStringLiteral("Mute: no"));

        QVERIFY(client->request(id++, QStringLiteral("set"), QJsonObject{{"path", "outputMuted"}, {"value", false}})
                    .value("ok").toBool());
        const QJsonObject stopped = client->request(id++, QStringLiteral("windowsSystemRouteStop"));
        QVERIFY2(stopped.value("ok").toBool(), QJsonDocument(stopped).toJson().constData());
        QElapsedTimer clock;
        clock.start();
        while (route() != before && clock.elapsed() < 10000)
            QTest::qWait(20);
        QVERIFY2(route() == before, qPrintable(describe(route()) + QStringLiteral(" / ") + describe(before)));
        QTRY_COMPARE_WITH_TIMEOUT(journals(home.path()), QStringList(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(recordersOf(QStringLiteral("system.monitor")), 0, 10000);
        stopEngine(*engine);
    }

    // The user picks the speakers again during the takeover: the lease ends, the engine stops
    // with its text, and the user's choice stays.
    void usersOwnDefaultEndsTheTakeover()
    {
        QTemporaryDir home;
        QVERIFY(prepareHome(home));
        std::unique_ptr<QProcess> engine = startEngine(home.path());
        std::unique_ptr<ControlTestClient> client = connectTo(home);
        QVERIFY(client);
        int id = 1;
        QVERIFY(startAudio(*client, id).value("ok").toBool());
        QVERIFY(startTakeover(*client, id).value("ok").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(m_desk.defaultSink(), QStringLiteral("system"), 15000);
        QVERIFY(m_desk.playerReaches(m_players[0], QStringLiteral("system")));

        QVERIFY(m_desk.server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")}));
        const QJsonObject ended = fixture::ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return state.value(QStringLiteral("windowsSystemRoute")).toObject().value(QStringLiteral("error")).toString()
                == kGuardianGone;
        });
        QVERIFY2(!ended.isEmpty(), "the engine never reported the ended takeover");
        QTest::qWait(300);
        QCOMPARE(m_desk.defaultSink(), QStringLiteral("speakers"));
        QTRY_COMPARE_WITH_TIMEOUT(journals(home.path()), QStringList(), 10000);
        stopEngine(*engine);
    }

    // The engine killed at a random moment from its takeover request to a while after the output
    // mute: within 2 s its guardians have put back the default, every stream's sink and every mute.
    // Every tenth round the guardians die with it; the next engine start puts all back within 2 s
    // of its start. Every engine of the rounds runs in one home.
    void engineKilledDuringTakeover()
    {
        const quint32 seed = qEnvironmentVariableIsSet("ZOLV_TEST_SEED") ? quint32(qEnvironmentVariableIntValue("ZOLV_TEST_SEED"))
                                                                         : QRandomGenerator::global()->generate();
        qInfo("seed %u (set ZOLV_TEST_SEED to repeat)", seed);
        QRandomGenerator random(seed);
        const ServerRoute before = route();
        QTemporaryDir home;
        QVERIFY(prepareHome(home));
        std::unique_ptr<QProcess> engine = startEngine(home.path());
        int killedHolding = 0;
        int muteAsked = 0;
        for (int round = 1; round <= kRounds; ++round) {
            const QString where = QStringLiteral("round %1").arg(round);
            std::unique_ptr<ControlTestClient> client = connectTo(home);
            QVERIFY2(client, qPrintable(where));
            int id = 1;
            const QJsonObject started = startAudio(*client, id);
            QVERIFY2(started.value("ok").toBool(), qPrintable(where + QJsonDocument(started).toJson()));
            QVERIFY2(awaitSettledAudio(*client, id), qPrintable(where));
            const bool killGuardians = round % 10 == 0;
            const int delayMs = int(random.bounded(kKillWindowMs));
            const pid_t enginePid = pid_t(engine->processId());
            QList<pid_t> guardians;
            std::thread killer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                guardians = guardiansOf(enginePid);
                ::kill(enginePid, SIGKILL);
                if (killGuardians)
                    for (const pid_t guardian : guardians)
                        ::kill(guardian, SIGKILL);
            });
            QElapsedTimer sinceRequest;
            sinceRequest.start();
            bool held = false;
            if (startTakeover(*client, id).value("ok").toBool()) {
                held = !fixture::ServerEngine::awaitState(*client, [](const QJsonObject &state) {
                            return routeStatus(state) == QLatin1String("active")
                                || routeStatus(state) == QLatin1String("capturing-muted");
                        }, kKillWindowMs).isEmpty();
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

            if (killGuardians) {
                QTest::qWait(100);
                const ServerRoute left = route();
                engine = startEngine(home.path());
                QElapsedTimer sinceStart;
                sinceStart.start();
                QVERIFY2(waitForRoute(before, sinceStart) >= 0,
                         qPrintable(where + QStringLiteral(": ") + describe(route()) + QStringLiteral(", left ")
                                    + describe(left)));
            } else {
                QVERIFY2(waitForRoute(before, sinceKill) >= 0,
                         qPrintable(where + QStringLiteral(" (kill at %1 ms): ").arg(delayMs) + describe(route())));
            }
            // A guardian that put the route back ends; until then its user lock would refuse the
            // next engine's lease.
            QVERIFY2(ControlTestClient::spinUntil(
                         [&] { return std::none_of(guardians.begin(), guardians.end(), running); }, 10000),
                     qPrintable(where));
            QVERIFY2(ControlTestClient::spinUntil([&] { return journals(home.path()).isEmpty(); }, 5000),
                     qPrintable(where + journals(home.path()).join(u' ')));
            if (!killGuardians)
                engine = startEngine(home.path());
        }
        qInfo("engine killed holding the route: %d, after asking the output mute: %d, of %d rounds", killedHolding,
              muteAsked, kRounds);
        stopEngine(*engine);
    }
};

} // namespace test_engine_takeover_server

QTEST_GUILESS_MAIN(test_engine_takeover_server::TestEngineTakeoverServer)
#include "test_engine_takeover_server.moc"
