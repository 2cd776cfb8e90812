// The ZolvEngine executable on a private sound server, over its real control socket: audio started
// from the microphone to the speakers, then the speakers' sink unloaded, or the whole server killed
// and a new one started in its place. The engine reports the lost output, keeps serving its socket,
// and starts audio again once the devices are back. What the speakers play is read from their
// monitor with the server's own tools.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/isolated_engine.h"
#include "fixtures/pulse_test_world.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>

namespace test_engine_sound_server_faults {

using fixture::isolatedSocketName;
using zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kOutputLost = QStringLiteral("原设备连接或格式已变化，等待恢复相同设备");
constexpr double kToneHz = 1000.0;

// The inventory's id of a server device: Qt's device id (the server's device name) in Base64.
QString endpointId(const char *name)
{
    return QString::fromLatin1(QByteArray(name).toBase64());
}

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// One engine process in isolated storage on the sound server, with a connected control client.
struct ServerEngine {
    QTemporaryDir home;
    QTemporaryDir root;
    QProcess process;
    QString socketPath;
    int nextId = 1;

    bool start(const QString &serverAddress, QString &error)
    {
        if (!QDir().mkpath(home.filePath(QStringLiteral("run"))) || !QDir().mkpath(root.filePath(QStringLiteral("ui")))
            || ::chmod(QFile::encodeName(home.filePath(QStringLiteral("run"))).constData(), 0700) != 0) {
            error = QStringLiteral("no test folders");
            return false;
        }
        const QString canonicalRoot = QFileInfo(root.path()).canonicalFilePath();
        const QString name = isolatedSocketName(canonicalRoot);
        QProcessEnvironment env = fixture::isolatedEngineEnvironment(home.path(), canonicalRoot);
        env.insert(QStringLiteral("PULSE_SERVER"), serverAddress);
        env.remove(QStringLiteral("ZOLV_AUDIO_WORLD"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(kEnginePath, {QStringLiteral("--isolated-test-settings"), QStringLiteral("--audio-host"),
                                    QStringLiteral("server"), QStringLiteral("--socket"), name});
        if (!process.waitForStarted(5000)) {
            error = process.errorString();
            return false;
        }
        socketPath = home.filePath(QStringLiteral("run/zolv/")) + name;
        return true;
    }
    ~ServerEngine()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    // A client connected to the running engine (which serves one client at a time).
    std::unique_ptr<ControlTestClient> connect()
    {
        std::unique_ptr<ControlTestClient> client;
        ControlTestClient::spinUntil(
            [&] {
                client = std::make_unique<ControlTestClient>();
                return QFileInfo::exists(socketPath) && client->connectTo(socketPath);
            },
            20000);
        return client && client->isConnected() ? std::move(client) : nullptr;
    }
    // The client leaves; the engine notices before the next one comes.
    static void leave(std::unique_ptr<ControlTestClient> &client)
    {
        client->socket().disconnectFromServer();
        client->waitForDisconnected();
        client.reset();
    }

    // "start" from the microphone to the speakers, asked again while the inventory is not ready or
    // does not list the devices yet (the server's device lists fill in after the first discovery).
    QJsonObject startAudio(ControlTestClient &client)
    {
        const QStringList waiting{QStringLiteral("所选输入设备当前不可用"), QStringLiteral("所选输出设备或声道当前不可用，请检查连接并重新选择")};
        const QJsonObject arguments{{QStringLiteral("input"), endpointId("microphone")},
                                    {QStringLiteral("monitor"), endpointId("speakers")},
                                    {QStringLiteral("output"), endpointId("headset")}};
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = client.request(nextId++, QStringLiteral("start"), arguments);
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("device_inventory_pending"))
                    && !waiting.contains(reply.value(QStringLiteral("error")).toString());
            },
            20000);
        return reply;
    }

    // The next state push whose state satisfies `wanted`, within the patience; empty when none.
    static QJsonObject awaitState(ControlTestClient &client, const std::function<bool(const QJsonObject &)> &wanted,
                                  int patienceMs = 20000)
    {
        QJsonObject found;
        ControlTestClient::spinUntil(
            [&] {
                const QJsonObject message = client.readMessage(100);
                if (message.value(QStringLiteral("type")) == QLatin1String("state")
                    && wanted(message.value(QStringLiteral("state")).toObject()))
                    found = message.value(QStringLiteral("state")).toObject();
                return !found.isEmpty();
            },
            patienceMs);
        return found;
    }

    // A request answered (ok or not) while the engine process still runs.
    bool answers(ControlTestClient &client, const QString &op)
    {
        const QJsonObject reply = client.request(nextId++, op);
        return !reply.isEmpty() && process.state() == QProcess::Running;
    }
};

// The microphone's feed: a 1 kHz tone long enough for a test.
bool feedTone(PulseTestWorld &world)
{
    return world.startFeeding(QStringLiteral("micfeed"), zolv::testing::stereoSine(kToneHz, 0.25f, 120 * PulseTestWorld::kRate));
}

// The speakers play the microphone's tone: some second of their monitor carries it clearly.
bool speakersPlayTheTone(PulseTestWorld &world)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!world.startRecording(QStringLiteral("speakers.monitor")))
            return false;
        QTest::qWait(1000);
        const std::vector<float> samples = world.stopRecording();
        if (samples.size() >= std::size_t(PulseTestWorld::kRate))
            if (zolv::testing::hannGoertzelDbfs({samples.end() - PulseTestWorld::kRate, samples.end()}, kToneHz) > -40.0)
                return true;
    }
    return false;
}

// The engine started on the server, a client connected and audio started from the fed microphone
// to the speakers, which play its tone; the failure otherwise.
QString playToneOnSpeakers(PulseTestWorld &world, ServerEngine &engine, std::unique_ptr<ControlTestClient> &client)
{
    QString error;
    if (!feedTone(world))
        return QStringLiteral("the microphone is not fed");
    if (!engine.start(world.server().address(), error))
        return error;
    client = engine.connect();
    if (!client)
        return QStringLiteral("no control connection");
    const QJsonObject started = engine.startAudio(*client);
    if (!started.value(QStringLiteral("ok")).toBool())
        return text(started);
    return speakersPlayTheTone(world) ? QString() : QStringLiteral("no tone on the speakers");
}

bool isOutputLost(const QJsonObject &state)
{
    return state.value(QStringLiteral("error")).toString() == kOutputLost;
}

} // namespace

class TestEngineSoundServerFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(QFileInfo(kEnginePath).isExecutable()); }

    // The speakers' sink goes away, or the whole server dies, while audio runs: the engine reports
    // the lost output and serves the next client without blocking, refusing a start with a reason.
    // A new server at the same address lets audio start again once the fault is recovered.
    void lostOutputLeavesTheEngineServing_data()
    {
        QTest::addColumn<bool>("serverKilled");
        QTest::newRow("sink unloaded") << false;
        QTest::newRow("server killed") << true;
    }
    void lostOutputLeavesTheEngineServing()
    {
        QFETCH(bool, serverKilled);
        PulseTestWorld world;
        QString error;
        if (!world.start(error))
            QSKIP(qPrintable(error));
        ServerEngine engine;
        std::unique_ptr<ControlTestClient> client;
        error = playToneOnSpeakers(world, engine, client);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        if (serverKilled) {
            world.stopFeeding();
            world.server().kill();
        } else {
            QString modules;
            QVERIFY(world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules));
            static const QRegularExpression speakersModule(
                QStringLiteral("^(\\d+)\\s+module-null-sink\\s+.*sink_name=speakers\\b"), QRegularExpression::MultilineOption);
            const QRegularExpressionMatch match = speakersModule.match(modules);
            QVERIFY2(match.hasMatch(), qPrintable(modules));
            QVERIFY(world.server().pactl({QStringLiteral("unload-module"), match.captured(1)}));
        }
        const QJsonObject lost = ServerEngine::awaitState(*client, isOutputLost);
        QVERIFY2(!lost.isEmpty(), "no lost output reported");
        QVERIFY(engine.answers(*client, QStringLiteral("sessionSnapshot")));

        // A client after the loss: each request is answered at once, a start is refused with a reason.
        ServerEngine::leave(client);
        auto late = engine.connect();
        QVERIFY(late);
        QVERIFY(engine.answers(*late, QStringLiteral("sessionSnapshot")));
        const QJsonObject refused = engine.startAudio(*late);
        QCOMPARE(refused.value(QStringLiteral("ok")), QJsonValue(false));
        QVERIFY2(!refused.value(QStringLiteral("error")).toString().isEmpty(), qPrintable(text(refused)));
        QCOMPARE(engine.process.state(), QProcess::Running);
        if (!serverKilled)
            return;

        // The same server comes back: the latched fault is recovered on request (the refused start
        // ended the automatic recovery) and audio starts again on the same devices.
        QVERIFY2(world.server().start(error), qPrintable(error));
        QVERIFY(feedTone(world));
        QJsonObject reply = refused;
        const bool restarted = ControlTestClient::spinUntil(
            [&] {
                reply = late->request(engine.nextId++, QStringLiteral("audioRecover"),
                                      QJsonObject{{QStringLiteral("expectedFaultEpoch"), reply.value(QStringLiteral("faultEpoch"))}});
                return reply.value(QStringLiteral("ok")).toBool();
            },
            30000);
        QVERIFY2(restarted, qPrintable(text(reply)));
        QVERIFY(speakersPlayTheTone(world));
        QCOMPARE(engine.process.state(), QProcess::Running);
    }
};

} // namespace test_engine_sound_server_faults

QTEST_GUILESS_MAIN(test_engine_sound_server_faults::TestEngineSoundServerFaults)
#include "test_engine_sound_server_faults.moc"
