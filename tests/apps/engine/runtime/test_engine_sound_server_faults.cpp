// The ZolvEngine executable on a private sound server, over its real control socket: devices loaded
// and unloaded on the server reach the client with no request; audio started from the microphone to
// the speakers, then the speakers' sink unloaded, or the whole server killed and a new one started in
// its place. The engine reports the lost output, keeps serving its socket, waits for the devices and
// starts audio again once they are back. What the speakers play is read from their monitor with the
// server's own tools.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/audio_io_counts.h"
#include "fixtures/host_stalls.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/recorded_tone.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"
#include "fixtures/test_shard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <limits>
#include <memory>
#include <sys/stat.h>

namespace test_engine_sound_server_faults {

using fixture::isOutputLost;
using fixture::ServerEngine;
using fixture::sinkId;
using fixture::sourceId;
using zolv::testing::HostStall;
using zolv::testing::longestGapMs;
using zolv::testing::PulseAudioTestServer;
using zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr double kToneHz = 1000.0;
constexpr int kStallMs = 8000;
constexpr int kPeriodMs = 10;      // the engine's device period on the server
constexpr int kRecorderLagMs = 50; // at most between what the recorder hears and what it has written
constexpr int kBindingWindowMs = 500; // after the binding's request, where the monitor is judged
// From a restarted server's answer to the microphone's tone heard on the speakers again: audio
// back within 1.5 s, plus the microphone feed's own latency (the test world's player, 300 ms deep),
// which comes back with the server too.
constexpr qint64 kToneBackBoundMs = 1500 + 300;
// The host's stalls are sought on a thread's grid fine enough to see a hold of a few milliseconds,
// and in a record stream's fragments of a period: the recorder's own latency, so that the witness
// leaves the speakers' rhythm as it is.
constexpr int kWitnessGridUs = 2000;
constexpr std::uint32_t kWitnessFragmentFrames = PulseTestWorld::kRate / 1000 * kPeriodMs;

// The inventory entry of that id in the state's devices ("inputs" or "outputs"); empty when none.
QJsonObject listedDevice(const QJsonObject &state, const char *list, const QString &id)
{
    for (const QJsonValue &entry : state.value(QStringLiteral("devices")).toObject().value(QLatin1String(list)).toArray())
        if (entry.toObject().value(QStringLiteral("id")).toString() == id)
            return entry.toObject();
    return {};
}

// Where a stereo recording first carries the tone of `hz` (a 50 ms window above -40 dBFS), in
// milliseconds from its start; -1 when it never does.
qint64 toneHeardFromMs(const std::vector<float> &samples, double hz)
{
    constexpr std::size_t kWindowFrames = PulseTestWorld::kRate / 20;
    for (std::size_t first = 0; (first + kWindowFrames) * 2 <= samples.size(); first += kWindowFrames / 2)
        if (zolv::testing::hannGoertzelDbfs({samples.begin() + std::ptrdiff_t(first * 2),
                                             samples.begin() + std::ptrdiff_t((first + kWindowFrames) * 2)},
                                            hz)
            > -40.0)
            return qint64(first) * 1000 / PulseTestWorld::kRate;
    return -1;
}

QString recoveryStatus(const QJsonObject &state)
{
    return state.value(QStringLiteral("autoRecovery")).toObject().value(QStringLiteral("status")).toString();
}

// The server's module index of the null sink `name`; -1 when none.
int nullSinkModule(PulseTestWorld &world, const QString &name)
{
    QString modules;
    if (!world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules))
        return -1;
    const QRegularExpression module(QStringLiteral("^(\\d+)\\s+module-null-sink\\s+.*sink_name=%1\\b").arg(name),
                                    QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = module.match(modules);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The microphone's feed: a 1 kHz tone long enough for a test.
bool feedTone(PulseTestWorld &world)
{
    return world.startFeeding(QStringLiteral("micfeed"), zolv::testing::stereoSine(kToneHz, 0.25f, 120 * PulseTestWorld::kRate));
}

// A sink plays the microphone's tone: some second of its monitor carries it clearly.
bool sinkPlaysTheTone(PulseTestWorld &world, const QString &monitor)
{
    return fixture::recordsTone(world, monitor, kToneHz);
}

// Reads a client's acknowledgements by request id: one that comes while another is awaited is
// kept for its own turn (a held reply may come after replies to later requests).
class AckReader
{
public:
    explicit AckReader(ControlTestClient &client)
        : m_client(client)
    {
    }

    // The acknowledgement of request `id`; empty when none comes within the time.
    QJsonObject await(int id, int timeoutMs = ControlTestClient::kWaitMs)
    {
        QElapsedTimer waited;
        waited.start();
        while (!m_arrived.contains(id) && waited.elapsed() < timeoutMs && !m_client.hasEnded()) {
            const QJsonObject message = m_client.readMessage(int(std::max<qint64>(1, timeoutMs - waited.elapsed())));
            if (message.value(QStringLiteral("type")) == QLatin1String("ack"))
                m_arrived.insert(message.value(QStringLiteral("id")).toInt(), message);
        }
        return m_arrived.value(id);
    }
    bool has(int id) const { return m_arrived.contains(id); }

private:
    ControlTestClient &m_client;
    QHash<int, QJsonObject> m_arrived;
};

bool speakersPlayTheTone(PulseTestWorld &world)
{
    return sinkPlaysTheTone(world, QStringLiteral("speakers.monitor"));
}

// The server's indexes of the recording streams process `pid` has on `source`.
QStringList recordingsOf(PulseTestWorld &world, qint64 pid, const QString &source)
{
    QString sources;
    QString outputs;
    if (!world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &sources)
        || !world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &outputs))
        return {};
    QString sourceIndex;
    for (const QString &line : sources.split(u'\n', Qt::SkipEmptyParts))
        if (const QStringList fields = line.split(u'\t'); fields.size() > 1 && fields[1] == source)
            sourceIndex = fields[0];
    const QStringList clients = world.server().clientsOf(pid);
    QStringList indexes;
    // Index, source, client, driver, sample format.
    for (const QString &line : outputs.split(u'\n', Qt::SkipEmptyParts))
        if (const QStringList fields = line.split(u'\t'); fields.size() > 2 && fields[1] == sourceIndex && clients.contains(fields[2]))
            indexes << fields[0];
    return indexes;
}

// The engine started on the server, a client connected and audio started from the fed microphone
// to the speakers, which play its tone; the failure otherwise.
// The engine started on the world's server, the microphone fed, a client connected; the failure
// otherwise.
QString connectFedEngine(PulseTestWorld &world, ServerEngine &engine, std::unique_ptr<ControlTestClient> &client)
{
    QString error;
    if (!feedTone(world))
        return QStringLiteral("the microphone is not fed");
    if (!engine.start(world.server().address(), error))
        return error;
    client = engine.connect();
    return client ? QString() : QStringLiteral("no control connection");
}

QString playToneOnSpeakers(PulseTestWorld &world, ServerEngine &engine, std::unique_ptr<ControlTestClient> &client)
{
    if (const QString error = connectFedEngine(world, engine, client); !error.isEmpty())
        return error;
    const QJsonObject started = engine.startAudio(*client);
    if (!started.value(QStringLiteral("ok")).toBool())
        return text(started);
    return speakersPlayTheTone(world) ? QString() : QStringLiteral("no tone on the speakers");
}

// The speakers' sink unloaded, or the whole server killed (the microphone's feed with it).
bool takeTheSpeakersAway(PulseTestWorld &world, bool killServer)
{
    if (killServer) {
        world.stopFeeding();
        world.server().kill();
        return true;
    }
    const int speakers = nullSinkModule(world, QStringLiteral("speakers"));
    return speakers >= 0 && world.server().pactl({QStringLiteral("unload-module"), QString::number(speakers)});
}

// A private server whose microphone's tone the engine plays on the speakers, with a client.
struct Playing {
    PulseTestWorld world;
    ServerEngine engine;
    std::unique_ptr<ControlTestClient> client;
};
// Declares `world`, `engine` and `client` playing the tone; skips the test where no server can
// run here, fails it where the tone does not play. PLAYING_SHARING_MEMORY_OR_SKIP: the server's
// clients pass their sound in shared memory (PulseAudioTestServer::shareMemory).
#define PLAYING_OR_SKIP() PLAYING_ON_A_SERVER_OR_SKIP(false)
#define PLAYING_SHARING_MEMORY_OR_SKIP() PLAYING_ON_A_SERVER_OR_SKIP(true)
#define PLAYING_ON_A_SERVER_OR_SKIP(sharedMemory)                                                    \
    Playing playing;                                                                                 \
    PulseTestWorld &world = playing.world;                                                           \
    ServerEngine &engine = playing.engine;                                                           \
    std::unique_ptr<ControlTestClient> &client = playing.client;                                     \
    do {                                                                                             \
        QString reason;                                                                              \
        if (sharedMemory)                                                                            \
            world.server().shareMemory();                                                            \
        if (!world.start(reason))                                                                    \
            ZOLV_SKIP_WITHOUT_SERVICE(reason);                                                       \
        reason = playToneOnSpeakers(world, engine, client);                                          \
        QVERIFY2(reason.isEmpty(), qPrintable(reason));                                              \
    } while (false)

// The state lists the test layout's speakers, headset and microphone.
bool layoutListed(const QJsonObject &state)
{
    return !listedDevice(state, "outputs", sinkId(QStringLiteral("speakers"))).isEmpty()
        && !listedDevice(state, "outputs", sinkId(QStringLiteral("headset"))).isEmpty()
        && !listedDevice(state, "inputs", sourceId(QStringLiteral("microphone"))).isEmpty();
}

// The layout listed while the engine holds the server. The list alone may be the one it had before a
// loss: the inventory is not read again while the lost session still stops, and a start planned in
// that moment finds the devices gone.
bool layoutListedOnTheServer(const QJsonObject &state)
{
    return layoutListed(state)
        && state.value(QStringLiteral("audioHost")).toObject().value(QStringLiteral("soundServerMissing")).toString().isEmpty();
}

} // namespace

class TestEngineSoundServerFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(QFileInfo(kEnginePath).isExecutable()); }
    void init() { ZOLV_SKIP_OUTSIDE_SHARD(); }

    // The private server's real-time threads are not held to the server's default of 200 ms without
    // sleeping: past it the kernel kills the whole server, which a sink thread catching up after a
    // stall on a loaded machine reaches, and every test on that server then loses its sound.
    void serverThreadsMayCatchUpAfterAStall()
    {
        PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        QCOMPARE(world.server().realtimeTimeout(), QStringLiteral("unlimited"));
    }

    // A server stalled on purpose catches up below the other tests' servers beside it, which share one
    // real-time priority and would wait for its whole backlog: its real-time threads drop to the
    // lowest real-time priority at the stop, still above ordinary load, and stay there once resumed.
    void aStalledServerCatchesUpBelowTheOthers_data()
    {
        QTest::addColumn<bool>("resumed");
        QTest::newRow("stopped") << false;
        QTest::newRow("resumed") << true;
    }
    void aStalledServerCatchesUpBelowTheOthers()
    {
        QFETCH(bool, resumed);
        PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        const auto realtimeCount = [](const std::vector<int> &priorities) {
            return std::count_if(priorities.begin(), priorities.end(), [](int priority) { return priority > 0; });
        };
        const std::vector<int> before = world.server().threadPriorities();
        if (realtimeCount(before) == 0)
            QSKIP("the system grants the server's threads no real-time priority");
        QVERIFY(*std::max_element(before.begin(), before.end()) > PulseAudioTestServer::kStalledPriority);

        QVERIFY(world.server().pause());
        if (resumed)
            QVERIFY(world.server().resume());
        const std::vector<int> after = world.server().threadPriorities();
        if (!resumed)
            QVERIFY(world.server().resume());
        QCOMPARE(realtimeCount(after), realtimeCount(before));
        QCOMPARE(*std::max_element(after.begin(), after.end()), PulseAudioTestServer::kStalledPriority);
    }

    // A server that ended by itself cannot be stopped or resumed, and the attempt signals nobody else:
    // without a process the stop would reach this test's own process group.
    void aServerThatEndedIsNotSignalled()
    {
        PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        QCOMPARE(::kill(pid_t(world.server().processId()), SIGKILL), 0);
        QTRY_COMPARE(world.server().processId(), qint64(0));
        QVERIFY(!world.server().pause());
        QVERIFY(!world.server().resume());
    }

    // Devices loaded and unloaded on the server reach the connected client in a state push of their
    // own: nobody asks for a discovery.
    void devicesFollowTheServer()
    {
        PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        ServerEngine engine;
        QVERIFY2(engine.start(world.server().address(), error), qPrintable(error));
        auto client = engine.connect();
        QVERIFY(client);
        const QString speakers = sinkId(QStringLiteral("speakers"));
        QVERIFY(!ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
                     return !listedDevice(state, "outputs", speakers).isEmpty();
                 }).isEmpty());

        struct Change {
            QStringList load;
            const char *list;
            QString id;
        };
        const Change plugged{{QStringLiteral("module-null-sink"), QStringLiteral("sink_name=plugged"),
                              QStringLiteral("sink_properties=device.description=Plugged")},
                             "outputs", sinkId(QStringLiteral("plugged"))};
        const Change remapped{{QStringLiteral("module-remap-source"), QStringLiteral("master=plugged.monitor"),
                               QStringLiteral("source_name=pluggedmic")},
                              "inputs", sourceId(QStringLiteral("pluggedmic"))};
        QStringList modules;
        QJsonObject listed;
        for (const Change &change : {plugged, remapped}) {
            QString module;
            QElapsedTimer since;
            since.start();
            QVERIFY(world.server().pactl(QStringList{QStringLiteral("load-module")} + change.load, &module));
            modules.prepend(module.trimmed());
            listed = ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
                return !listedDevice(state, change.list, change.id).isEmpty();
            });
            QVERIFY2(!listed.isEmpty(), qPrintable(change.id));
            qInfo("%s listed %lld ms after it was loaded", change.list, since.elapsed());
        }
        // A monitor never becomes an input: the state that lists the source loaded after the sink
        // was read with the sink's monitor already on the server. (An idle engine pushes no state of
        // its own for seconds, so a further push is not waited for.)
        QVERIFY(listedDevice(listed, "inputs", sourceId(QStringLiteral("plugged.monitor"))).isEmpty());

        for (const QString &module : modules)
            QVERIFY(world.server().pactl({QStringLiteral("unload-module"), module}));
        QElapsedTimer since;
        since.start();
        QVERIFY(!ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
                     return listedDevice(state, "outputs", plugged.id).isEmpty() && listedDevice(state, "inputs", remapped.id).isEmpty()
                         && !listedDevice(state, "outputs", speakers).isEmpty();
                 }).isEmpty());
        qInfo("both gone %lld ms after they were unloaded", since.elapsed());
    }

    // A first start on a desktop whose microphone and headphones are one USB headset: the engine's
    // own automatic choice takes them, and the start it confirms leaves no error behind.
    void firstStartTakesTheUsbHeadset()
    {
        PulseTestWorld world;
        const QString usb = QStringLiteral("device.bus=usb device.vendor.id=046d device.product.id=0a44 device.serial=AB12 "
                                           "device.bus_path=pci-0000:00:14.0-usb-0:2:1.0 device.class=sound");
        world.server().addModule(QStringLiteral("module-null-sink sink_name=usbphones rate=48000 format=float32le "
                                                "sink_properties='device.description=UsbPhones device.form_factor=headphone %1'")
                                     .arg(usb));
        world.server().addModule(QStringLiteral("module-remap-source master=micfeed.monitor source_name=usbmic "
                                                "source_properties='device.description=UsbMic device.form_factor=microphone %1'")
                                     .arg(usb));
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        ServerEngine engine;
        std::unique_ptr<ControlTestClient> client;
        error = connectFedEngine(world, engine, client);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QString microphone = sourceId(QStringLiteral("usbmic"));
        const QString headphones = sinkId(QStringLiteral("usbphones"));
        const QJsonObject state = ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
            return state.value(QStringLiteral("deviceDiscovery")).toObject().value(QStringLiteral("ready")).toBool()
                && !listedDevice(state, "inputs", microphone).isEmpty();
        });
        QVERIFY(!state.isEmpty());
        const QJsonObject input = listedDevice(state, "inputs", microphone);
        QCOMPARE(input.value(QStringLiteral("softwareEnumerated")), QJsonValue(false));
        QCOMPARE(input.value(QStringLiteral("physicalInputBus")), QJsonValue(QStringLiteral("usb")));
        QCOMPARE(input.value(QStringLiteral("deviceRole")), QJsonValue(QStringLiteral("microphone")));
        QCOMPARE(listedDevice(state, "outputs", headphones).value(QStringLiteral("deviceRole")),
                 QJsonValue(QStringLiteral("headphones")));
        // The speakers carry bus facts: a device like the headset, which the first start still prefers.
        QCOMPARE(listedDevice(state, "outputs", sinkId(QStringLiteral("speakers"))).value(QStringLiteral("softwareEnumerated")),
                 QJsonValue(false));

        const QJsonObject routing = state.value(QStringLiteral("startupRouting")).toObject();
        const QJsonObject resolved = routing.value(QStringLiteral("autoResolved")).toObject();
        QCOMPARE(resolved.value(QStringLiteral("input")).toString(), microphone);
        QCOMPARE(resolved.value(QStringLiteral("monitor")).toString(), headphones);
        QJsonObject arguments{{QStringLiteral("input"), microphone}, {QStringLiteral("monitor"), headphones},
                              {QStringLiteral("routing"), QJsonObject{{QStringLiteral("intent"), QStringLiteral("initialize")},
                                                                      {QStringLiteral("revision"), routing.value(QStringLiteral("revision"))},
                                                                      {QStringLiteral("automatic"), true}}}};
        if (!resolved.value(QStringLiteral("output")).toString().isEmpty())
            arguments.insert(QStringLiteral("output"), resolved.value(QStringLiteral("output")));
        const QJsonObject started = client->request(engine.nextId++, QStringLiteral("start"), arguments);
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(text(started)));
        const QJsonObject running = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return state.value(QStringLiteral("running")).toBool();
        });
        QVERIFY(!running.isEmpty());
        QVERIFY2(running.value(QStringLiteral("error")).toString().isEmpty(), qPrintable(running.value(QStringLiteral("error")).toString()));
    }

    // Every request during an 8 s server stall is answered at once, also while a binding to a new
    // sink asked during the stall waits for its device: the binding answers on its own once the
    // device opened or failed, and once the server answers it binds.
    void controlAnswersWhileTheServerStalls_data()
    {
        QTest::addColumn<bool>("bindDuringStall");
        QTest::newRow("requests only") << false;
        QTest::newRow("a binding asked meanwhile") << true;
    }
    void controlAnswersWhileTheServerStalls()
    {
        QFETCH(bool, bindDuringStall);
        PLAYING_OR_SKIP();
        const QString extra = sinkId(QStringLiteral("extra"));
        if (bindDuringStall) {
            QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                          QStringLiteral("sink_name=extra"), QStringLiteral("rate=48000"),
                                          QStringLiteral("format=float32le")}));
            QVERIFY(!ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
                         return !listedDevice(state, "outputs", extra).isEmpty();
                     }).isEmpty());
        }
        const QJsonObject bindArgs{{QStringLiteral("mixId"), QStringLiteral("mix-live")},
                                   {QStringLiteral("endpointId"), extra},
                                   {QStringLiteral("left"), 0},
                                   {QStringLiteral("right"), 1},
                                   {QStringLiteral("replace"), true}};
        AckReader acks(*client);

        QVERIFY(world.server().pause());
        std::vector<qint64> answerMs;
        QElapsedTimer stalled;
        stalled.start();
        int bindId = 0;
        if (bindDuringStall) {
            QTest::qWait(500);
            bindId = engine.nextId++;
            client->write(client->requestLine(bindId, QStringLiteral("sessionBind"), bindArgs));
        }
        qint64 bindAnsweredMs = -1;
        while (stalled.elapsed() < kStallMs) {
            QElapsedTimer asked;
            asked.start();
            const int id = engine.nextId++;
            client->write(client->requestLine(id, QStringLiteral("sessionSnapshot")));
            const QJsonObject reply = acks.await(id);
            answerMs.push_back(asked.elapsed());
            if (reply.isEmpty())
                break;
            if (bindId != 0 && bindAnsweredMs < 0 && acks.has(bindId))
                bindAnsweredMs = stalled.elapsed();
            QTest::qWait(100);
        }
        QVERIFY(world.server().resume());
        std::vector<qint64> sorted = answerMs;
        std::sort(sorted.begin(), sorted.end());
        qInfo("%zu requests during the stall: median %lld ms, worst %lld ms", sorted.size(), sorted[sorted.size() / 2],
              sorted.back());
        // A wait on the server would hold a request for seconds; a loaded machine, for a fraction of one.
        QVERIFY2(sorted.back() < kStallMs / 4, qPrintable(QStringLiteral("a request waited %1 ms").arg(sorted.back())));
        QVERIFY(engine.answers(*client, QStringLiteral("sessionSnapshot")));
        QCOMPARE(engine.process.state(), QProcess::Running);
        // A stall is a hiccup: the microphone and the speakers come back on their own.
        QVERIFY2(speakersPlayTheTone(world), "no tone on the speakers after the stall");
        if (!bindDuringStall)
            return;

        // The binding's own answer: it failed with the server's reason or, once the server answered, bound.
        const QJsonObject bound = acks.await(bindId, kStallMs);
        QVERIFY2(!bound.isEmpty(), "the binding asked during the stall is never answered");
        qInfo("the binding asked during the stall was answered %lld ms into the stall: %s",
              bindAnsweredMs >= 0 ? bindAnsweredMs : stalled.elapsed(), qPrintable(text(bound)));
        QVERIFY2(bound.value(QStringLiteral("ok")).toBool() || !bound.value(QStringLiteral("error")).toString().isEmpty(),
                 qPrintable(text(bound)));
        if (!bound.value(QStringLiteral("ok")).toBool()) {
            // Asked again once the engine sees the server answer again and plays, as the window shows it.
            QVERIFY(!ServerEngine::awaitState(*client, [](const QJsonObject &state) {
                         return state.value(QStringLiteral("audioHost")).toObject().value(QStringLiteral("soundServerMissing")).toString().isEmpty()
                             && state.value(QStringLiteral("running")).toBool()
                             && !state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("faultLatched")).toBool();
                     }).isEmpty());
            const QJsonObject again = client->request(engine.nextId++, QStringLiteral("sessionBind"), bindArgs);
            QVERIFY2(again.value(QStringLiteral("ok")).toBool(), qPrintable(text(again)));
        }
        const QJsonObject after = ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
            for (const QJsonValue &binding : state.value(QStringLiteral("sessionBindings")).toArray())
                if (binding.toObject().value(QStringLiteral("endpointId")) == QJsonValue(extra))
                    return true;
            return false;
        });
        QVERIFY2(!after.isEmpty(), "the new sink is not bound");
        QVERIFY(after.value(QStringLiteral("running")).toBool());
        QVERIFY(sinkPlaysTheTone(world, QStringLiteral("extra.monitor")));
    }

    // A start while the server stalls for 8 s fails as a failure that may pass, with a reason, and
    // poisons nothing: the recovery waits for the server and, once it answers, the start plays.
    void aStartDuringAStallRecovers()
    {
        PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        ServerEngine engine;
        std::unique_ptr<ControlTestClient> client;
        error = connectFedEngine(world, engine, client);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(!ServerEngine::awaitState(*client, layoutListed).isEmpty());

        QVERIFY(world.server().pause());
        QElapsedTimer stalled;
        stalled.start();
        const QJsonObject reply = engine.startAudio(*client);
        QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), qPrintable(text(reply)));
        const QJsonObject failed = ServerEngine::awaitState(
            *client, [](const QJsonObject &state) { return recoveryStatus(state) == QLatin1String("waiting-device"); }, kStallMs);
        QVERIFY2(!failed.isEmpty(), "the start neither fails nor waits while the server stalls");
        qInfo("the start failed after %lld ms: %s", stalled.elapsed(), qPrintable(failed.value(QStringLiteral("error")).toString()));
        const QJsonObject safety = failed.value(QStringLiteral("audioSafety")).toObject();
        QCOMPARE(safety.value(QStringLiteral("restartRequired")), QJsonValue(false));
        QVERIFY(safety.value(QStringLiteral("faultEpoch")).toDouble() < double(0xFFFFFFFFu));
        QVERIFY(!failed.value(QStringLiteral("audioHost")).toObject().value(QStringLiteral("soundServerMissing")).toString().isEmpty());
        while (stalled.elapsed() < kStallMs)
            QTest::qWait(100);
        QVERIFY(world.server().resume());

        const QJsonObject ready = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return recoveryStatus(state) == QLatin1String("ready") && state.value(QStringLiteral("running")).toBool();
        });
        QVERIFY2(!ready.isEmpty(), "audio does not start once the server answers");
        QVERIFY(speakersPlayTheTone(world));
    }

    // A server that does not answer the engine's first connection (one still starting at login) is
    // waited for, not given up for the simulated world: once it answers, its devices are listed and
    // audio plays, with no restart.
    void aServerSlowAtStartIsWaitedFor()
    {
        PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        QVERIFY(feedTone(world));
        QVERIFY(world.server().pause());
        ServerEngine engine;
        if (!engine.start(world.server().address(), error)) {
            QVERIFY(world.server().resume());
            QFAIL(qPrintable(error));
        }
        // The engine listens only once its first connection has given up: a state that reads the
        // server as missing comes while the server is still stopped.
        std::unique_ptr<ControlTestClient> client = engine.connect();
        const QJsonObject waiting = client ? ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return !state.value(QStringLiteral("audioHost")).toObject().value(QStringLiteral("soundServerMissing")).toString().isEmpty();
        }) : QJsonObject();
        QVERIFY(world.server().resume());
        QVERIFY2(!waiting.isEmpty(), "no state reads the stopped server as missing");
        QCOMPARE(waiting.value(QStringLiteral("audioHost")).toObject().value(QStringLiteral("kind")).toString(),
                 QStringLiteral("soundServer"));

        QVERIFY2(!ServerEngine::awaitState(*client, layoutListedOnTheServer).isEmpty(),
                 "the server's devices are not listed once it answers");
        const QJsonObject started = engine.startAudio(*client);
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(text(started)));
        QVERIFY2(speakersPlayTheTone(world), "no tone on the speakers");
    }

    // A stop while the server stalls for 8 s: answered at once, audio stops without poisoning the
    // engine, and a start once the server answers plays again.
    void aStopDuringAStallLeavesTheEngineUsable()
    {
        PLAYING_OR_SKIP();
        QString error;

        QVERIFY(world.server().pause());
        QElapsedTimer stalled;
        stalled.start();
        const QJsonObject stopped = client->request(engine.nextId++, QStringLiteral("stop"));
        QVERIFY2(stopped.value(QStringLiteral("ok")).toBool(), qPrintable(text(stopped)));
        const QJsonObject idle = ServerEngine::awaitState(
            *client,
            [](const QJsonObject &state) {
                return !state.value(QStringLiteral("running")).toBool()
                    && !state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("pendingOperation")).toBool();
            },
            kStallMs * 2);
        QVERIFY2(!idle.isEmpty(), "the stop never ends");
        qInfo("stopped after %lld ms", stalled.elapsed());
        const QJsonObject safety = idle.value(QStringLiteral("audioSafety")).toObject();
        QCOMPARE(safety.value(QStringLiteral("restartRequired")), QJsonValue(false));
        while (stalled.elapsed() < kStallMs)
            QTest::qWait(100);
        QVERIFY(world.server().resume());

        // Once the server answers again, the same start plays. The engine pushes a state only when
        // something changed: if it never marked the stall (nothing asked the server while audio was
        // stopped) the idle state above is still its newest. The states pushed meanwhile are read
        // first; only one that still says the server is missing is waited past.
        const auto missingOf = [](const QJsonObject &state) {
            return state.value(QStringLiteral("audioHost")).toObject().value(QStringLiteral("soundServerMissing")).toString();
        };
        QJsonObject latest = idle;
        int statesSeen = 0;
        QElapsedTimer resumed;
        resumed.start();
        ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
            latest = state;
            ++statesSeen;
            return false;
        }, 2000);
        if (!missingOf(latest).isEmpty()) {
            ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
                latest = state;
                ++statesSeen;
                return missingOf(state).isEmpty();
            });
        }
        QVERIFY2(missingOf(latest).isEmpty(), qPrintable(QStringLiteral("still missing %1 ms after the server resumed, %2 states seen, the "
                                                                        "last audio host %3")
                                                             .arg(resumed.elapsed())
                                                             .arg(statesSeen)
                                                             .arg(text(latest.value(QStringLiteral("audioHost")).toObject()))));
        const QJsonObject again = engine.startAudio(*client);
        QVERIFY2(again.value(QStringLiteral("ok")).toBool(), qPrintable(text(again)));
        const QJsonObject running = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return state.value(QStringLiteral("running")).toBool();
        });
        QVERIFY2(!running.isEmpty(), "audio does not start again");
        QCOMPARE(running.value(QStringLiteral("monitorId")).toString(), sinkId(QStringLiteral("speakers")));
        QVERIFY(speakersPlayTheTone(world));
    }

    // The live mix bound to a sink loaded a moment ago while audio runs: bound at once, the other
    // bindings kept, the monitor never interrupted for longer than two periods, the new sink plays.
    // Ten times, each on a sink of its own. The host may hold the speakers' frames back meanwhile
    // (a server's thread below the engine's priority, the kernel's work on a kernel without
    // preemption): a record stream of the test's own on the speakers' monitor, a real-time thread
    // of its own and the kernel's account of the server's and the engine's real-time threads witness
    // that (the speakers' sink thread may be kept from a processor longer than the thread that sends
    // the record stream its packets, and after a stall of the server the engine's threads carry the
    // microphone's late frames to the speakers), and a stall they saw in the window lengthens the gap
    // allowed by as much. A gap the witnesses cannot explain is the binding's. A round whose monitor
    // already had a gap before the binding cannot judge it: such rounds are made up for, up to three
    // times the ten, and a run that judged no binding at all fails.
    // The engine passes its sound in shared memory, as to a desktop's server. Through the socket,
    // the server's main loop carries every frame of the engine's dozen streams, one packet at a
    // time; with ten such tests side by side it answered the engine 10 to 40 ms late at the
    // bindings, and the speakers' few milliseconds on the server ran out, while the witnesses,
    // each a single stream, were served on time.
    void bindingAnOutputWhileRunning()
    {
        PLAYING_SHARING_MEMORY_OR_SKIP();
        constexpr int kJudgedRounds = 10;
        int judged = 0;
        QString unjudged;
        for (int round = 0; judged < kJudgedRounds && round < 3 * kJudgedRounds; ++round) {
            const QString name = QStringLiteral("extra%1").arg(round);
            QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                          QStringLiteral("sink_name=") + name, QStringLiteral("rate=48000"),
                                          QStringLiteral("format=float32le")}));
            const QString extra = sinkId(name);
            const QJsonObject before = ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
                return !listedDevice(state, "outputs", extra).isEmpty();
            });
            QVERIFY(!before.isEmpty());
            const QJsonArray bindingsBefore = before.value(QStringLiteral("sessionBindings")).toArray();

            zolv::testing::RealtimeWakeWitness wakes;
            wakes.start(kWitnessGridUs);
            zolv::testing::PulseDeliveryWitness served;
            QString reason;
            QVERIFY2(served.start(world.server().address(), QStringLiteral("speakers.monitor"), PulseTestWorld::kRate,
                                  kWitnessFragmentFrames, reason),
                     qPrintable(reason));
            zolv::testing::ThreadRunDelayWitness serverThreads;
            serverThreads.start(kWitnessGridUs, kPeriodMs, pid_t(world.server().processId()));
            zolv::testing::ThreadRunDelayWitness engineThreads;
            engineThreads.start(kWitnessGridUs, kPeriodMs, pid_t(engine.process.processId()));
            QVERIFY(world.startRecording(QStringLiteral("speakers.monitor")));
            QTest::qWait(1000);
            const int bindMs = int(world.recordedFrames() * 1000 / PulseTestWorld::kRate);
            QElapsedTimer asked;
            asked.start();
            const QJsonObject reply = client->request(engine.nextId++, QStringLiteral("sessionBind"),
                                                      QJsonObject{{QStringLiteral("mixId"), QStringLiteral("mix-live")},
                                                                  {QStringLiteral("endpointId"), extra},
                                                                  {QStringLiteral("left"), 0},
                                                                  {QStringLiteral("right"), 1},
                                                                  {QStringLiteral("replace"), round > 0}});
            const qint64 boundMs = asked.elapsed();
            QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(text(reply))));
            // Recorded until the window after the binding is written out and the witnesses have
            // watched it to its end, the recorder's lag included.
            (void)QTest::qWaitFor(
                [&] {
                    return asked.elapsed() >= kBindingWindowMs + 2 * kRecorderLagMs
                        && world.recordedFrames() * 1000 >= std::size_t(bindMs + kBindingWindowMs + kRecorderLagMs) * PulseTestWorld::kRate;
                },
                5000);
            const std::vector<float> monitor = world.stopRecording();
            served.stop();
            serverThreads.stop();
            engineThreads.stop();
            wakes.stop();
            const QJsonObject after = ServerEngine::awaitState(*client, [](const QJsonObject &) { return true; });
            QVERIFY(after.value(QStringLiteral("running")).toBool());
            QCOMPARE(after.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("faultLatched")), QJsonValue(false));
            const QJsonArray bindingsAfter = after.value(QStringLiteral("sessionBindings")).toArray();
            for (const QJsonValue &binding : bindingsBefore) {
                const QJsonObject kept = binding.toObject();
                if (kept.value(QStringLiteral("mixId")) == QJsonValue(QStringLiteral("mix-live")))
                    continue; // the live mix moves to the new sink
                bool found = false;
                for (const QJsonValue &now : bindingsAfter)
                    found = found || (now.toObject().value(QStringLiteral("id")) == kept.value(QStringLiteral("id"))
                                      && now.toObject().value(QStringLiteral("endpointId")) == kept.value(QStringLiteral("endpointId")));
                QVERIFY2(found, qPrintable(text(kept)));
            }
            // What the recorder has written lags what it heard by its own latency, so the window
            // of the binding opens a little before it.
            const int gapBefore = longestGapMs(monitor, 0, bindMs - kRecorderLagMs);
            const int gapAround = longestGapMs(monitor, bindMs - kRecorderLagMs, bindMs + kBindingWindowMs);
            // The window's milliseconds were heard up to the recorder's lag after they were played.
            const std::int64_t askedNs = asked.msecsSinceReference() * 1000000;
            const std::vector<HostStall> stalls = zolv::testing::hostStalls(served, wakes, kPeriodMs, {&serverThreads, &engineThreads});
            const double stallMs = zolv::testing::longestStallMs(stalls, askedNs - std::int64_t(kRecorderLagMs) * 1000000,
                                                                 askedNs + std::int64_t(kBindingWindowMs + kRecorderLagMs) * 1000000);
            const double stallBeforeMs = zolv::testing::longestStallMs(stalls, askedNs - std::int64_t(bindMs) * 1000000, askedNs);
            // Counted from the state that listed the new sink to the one after the window. The server
            // reports only the gaps its sink played: a stream it ran short of while its sink rendered
            // ahead, and then rewrote, counts in none of them, though the sink's monitor may keep that
            // silence.
            const QString counts = fixture::monitorCountsBetween(before, after);
            qInfo("round %d: bound in %lld ms, longest gap in the monitor %d ms before the binding and %d ms around it; "
                  "the witnesses (the server's real-time %d, a thread's real-time %d, the kernel's account %d) saw a stall of %.1f ms "
                  "before it and %.1f ms around it; %s",
                  round, boundMs, gapBefore, gapAround, int(served.realtime()), int(wakes.realtime()),
                  int(serverThreads.available() && engineThreads.available()), stallBeforeMs, stallMs, qPrintable(counts));
            // A machine that already drops the monitor without a binding cannot tell what the binding does.
            if (gapBefore > kPeriodMs) {
                unjudged += QStringLiteral(" round %1: a gap of %2 ms before the binding, the host's stalls %3 ms;")
                                .arg(round)
                                .arg(gapBefore)
                                .arg(stallBeforeMs, 0, 'f', 1);
                continue;
            }
            ++judged;
            // The server's and the engine's threads held in the window, by name, for the message, each
            // with its end counted from the request.
            QString holds;
            for (const auto &[account, process] : {std::pair{&serverThreads, "server"}, std::pair{&engineThreads, "engine"}})
                for (const zolv::testing::ThreadRunDelayWitness::Hold &hold : account->holds())
                    if (hold.endNs >= askedNs - std::int64_t(kRecorderLagMs) * 1000000
                        && hold.endNs <= askedNs + std::int64_t(kBindingWindowMs + kRecorderLagMs) * 1000000)
                        holds += QStringLiteral(" the %1's %2 %3 ms%4 to %5 ms;")
                                     .arg(QLatin1String(process), QString::fromStdString(hold.name))
                                     .arg(hold.heldMs, 0, 'f', 1)
                                     .arg(hold.realtime ? QStringLiteral(" (real-time)") : QString())
                                     .arg(double(hold.endNs - askedNs) / 1e6, 0, 'f', 1);
            QVERIFY2(gapAround <= 2 * kPeriodMs + stallMs,
                     qPrintable(QStringLiteral("a gap of %1 ms, the host's stalls %2 ms (threads held:%3); %4")
                                    .arg(gapAround)
                                    .arg(stallMs)
                                    .arg(holds.isEmpty() ? QStringLiteral(" none") : holds)
                                    .arg(counts)));
            QVERIFY(sinkPlaysTheTone(world, name + QStringLiteral(".monitor")));
        }
        QVERIFY2(judged > 0, qPrintable(QStringLiteral("the monitor had a gap before every binding, so none was judged:")
                                            + unjudged));
    }

    // The speakers' sink unloaded and loaded back, or the server killed and started again, with the
    // client connected throughout: the recovery waits for the devices, polling, and audio comes back
    // on its own once they are there; a server away for longer than the wait ends it as exhausted.
    void recoveryWaitsForTheDevices_data()
    {
        QTest::addColumn<bool>("serverKilled");
        QTest::addColumn<int>("awayMs");
        QTest::addColumn<bool>("recovers");
        QTest::newRow("sink back after 5 s") << false << 5000 << true;
        QTest::newRow("server back after 1 s") << true << 1000 << true;
        QTest::newRow("server back after 3 s") << true << 3000 << true;
        QTest::newRow("server back after 6 s") << true << 6000 << true;
        QTest::newRow("server back after 20 s") << true << 20000 << true;
        QTest::newRow("server away for 35 s") << true << 35000 << false;
    }
    void recoveryWaitsForTheDevices()
    {
        QFETCH(bool, serverKilled);
        QFETCH(int, awayMs);
        QFETCH(bool, recovers);
        PLAYING_OR_SKIP();
        QString error;

        QElapsedTimer away;
        away.start();
        QVERIFY(takeTheSpeakersAway(world, serverKilled));
        const QJsonObject waiting = ServerEngine::awaitState(*client, [&](const QJsonObject &state) {
            return recoveryStatus(state) == QLatin1String("waiting-device")
                && (!serverKilled
                    || !state.value(QStringLiteral("audioHost")).toObject().value(QStringLiteral("soundServerMissing")).toString().isEmpty());
        });
        QVERIFY2(!waiting.isEmpty(), "the recovery does not wait for the devices");
        QCOMPARE(waiting.value(QStringLiteral("running")), QJsonValue(false));

        if (!recovers) {
            const QJsonObject exhausted = ServerEngine::awaitState(
                *client, [](const QJsonObject &state) { return recoveryStatus(state) == QLatin1String("exhausted"); },
                awayMs + 10000);
            QVERIFY2(!exhausted.isEmpty(), "the wait never ends");
            QVERIFY(exhausted.value(QStringLiteral("error")).toString().contains(QStringLiteral("所需音频端点仍不可用")));
            QVERIFY(engine.answers(*client, QStringLiteral("sessionSnapshot")));
            return;
        }
        // Whatever arrives meanwhile is read, so that the client keeps up with the pushes.
        ServerEngine::awaitState(*client, [&](const QJsonObject &) { return away.elapsed() >= awayMs; }, awayMs + 1000);
        QElapsedTimer back;
        back.start();
        if (serverKilled) {
            QVERIFY2(world.start(error), qPrintable(error));
            // The server answers: from here the tone's return is timed as it is heard.
            back.restart();
            QVERIFY(feedTone(world));
        } else {
            QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                          QStringLiteral("sink_name=speakers"), QStringLiteral("rate=48000"),
                                          QStringLiteral("format=float32le"),
                                          QStringLiteral("sink_properties='device.description=Speakers device.bus=pci'")}));
        }
        if (serverKilled) {
            // The server's return wakes the recovery: the tone is heard within the bound of the
            // server's answer (the feed's own latency included), not at the recovery's next poll.
            // Short recordings one after another: on PipeWire a recorder that came with the server
            // may never be linked to the speakers' monitor.
            qint64 heardMs = -1;
            while (heardMs < 0 && back.elapsed() < kToneBackBoundMs + 5000) {
                const qint64 recordedFromMs = back.elapsed();
                QVERIFY(world.startRecording(QStringLiteral("speakers.monitor")));
                ServerEngine::awaitState(*client, [](const QJsonObject &) { return false; }, 300);
                const qint64 heardIn = toneHeardFromMs(world.stopRecording(), kToneHz);
                if (heardIn >= 0)
                    heardMs = recordedFromMs + heardIn;
            }
            QVERIFY2(heardMs >= 0, "no tone on the speakers after the server came back");
            qInfo("tone heard again %lld ms after the server answered", static_cast<long long>(heardMs));
            QVERIFY2(heardMs <= kToneBackBoundMs, qPrintable(QString::number(heardMs)));
        }
        const QJsonObject ready = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return recoveryStatus(state) == QLatin1String("ready") && state.value(QStringLiteral("running")).toBool();
        });
        QVERIFY2(!ready.isEmpty(), "audio does not come back on its own");
        // A figure for the reader, not a verdict: the time from the devices' return to running audio.
        qInfo("audio running again %lld ms after the devices came back", static_cast<long long>(back.elapsed()));
        QVERIFY(speakersPlayTheTone(world));
        QCOMPARE(engine.process.state(), QProcess::Running);
    }

    // The server drops the engine's connection while audio runs, and may then stall for a while
    // before it answers the new one: the engine connects again on its own and audio comes back on
    // the same devices once the server answers, with the client connected throughout.
    void droppedConnectionRecovers_data()
    {
        QTest::addColumn<int>("stallMs");
        QTest::newRow("dropped") << 0;
        QTest::newRow("dropped, then 8 s of stall") << kStallMs;
    }
    void droppedConnectionRecovers()
    {
        QFETCH(int, stallMs);
        PLAYING_OR_SKIP();
        const QStringList clients = world.server().clientsOf(engine.process.processId());
        QVERIFY(!clients.isEmpty());
        QElapsedTimer dropped;
        dropped.start();
        QVERIFY(world.server().dropClients(clients));
        if (stallMs > 0) {
            QVERIFY(world.server().pause());
            while (dropped.elapsed() < stallMs)
                ServerEngine::awaitState(*client, [&](const QJsonObject &) { return dropped.elapsed() >= stallMs; }, stallMs);
            QVERIFY(world.server().resume());
        }
        QElapsedTimer resumed;
        resumed.start();
        const QJsonObject ready = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return recoveryStatus(state) == QLatin1String("ready") && state.value(QStringLiteral("running")).toBool();
        }, 30000);
        QVERIFY2(!ready.isEmpty(), "audio does not come back once the server answers");
        qInfo("audio back %lld ms after the drop, %lld ms after the server answered again", dropped.elapsed(), resumed.elapsed());
        QVERIFY(speakersPlayTheTone(world));
        QCOMPARE(engine.process.state(), QProcess::Running);
    }

    // The server ends the engine's recording of the microphone, as it ends a stream it kills: the
    // engine records it again by itself and the speakers play the tone once more. Also once the
    // engine has come back by itself from an earlier fault (a dropped connection): audio running
    // again must have its inputs watched as before the fault.
    void anEndedRecordingComesBack_data()
    {
        QTest::addColumn<bool>("recoveredBefore");
        QTest::newRow("first fault") << false;
        QTest::newRow("after a recovered fault") << true;
    }
    void anEndedRecordingComesBack()
    {
        QFETCH(bool, recoveredBefore);
        PLAYING_OR_SKIP();
        if (recoveredBefore) {
            QVERIFY(world.server().dropClients(world.server().clientsOf(engine.process.processId())));
            const QJsonObject ready = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
                return recoveryStatus(state) == QLatin1String("ready") && state.value(QStringLiteral("running")).toBool();
            }, 30000);
            QVERIFY2(!ready.isEmpty(), "audio does not come back after the dropped connection");
            QVERIFY(speakersPlayTheTone(world));
        }
        const QStringList recordings = recordingsOf(world, engine.process.processId(), QStringLiteral("microphone"));
        QVERIFY(!recordings.isEmpty());
        QVERIFY(world.server().endRecordings(recordings));
        QTRY_VERIFY_WITH_TIMEOUT(recordingsOf(world, engine.process.processId(), QStringLiteral("microphone")) != recordings, 10000);
        QVERIFY2(speakersPlayTheTone(world), "the microphone is not recorded again");
        QCOMPARE(engine.process.state(), QProcess::Running);
    }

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
        PLAYING_OR_SKIP();
        QString error;

        QVERIFY(takeTheSpeakersAway(world, serverKilled));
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
        // The window offers the recovery once it lists the devices of the server that is back, which
        // the engine finds on its own.
        QVERIFY(!ServerEngine::awaitState(*late, layoutListedOnTheServer).isEmpty());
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
