// The engine's external sources on a private sound server, through the ZolvEngine executable and its
// control socket: the automatic system source captures the default sink's playback soon after
// "start"; the device list, the external-source listing and the system source name the same devices
// by the same ids, and "systemStart" takes them; a selected application that is started again is
// heard soon after its first sound. Players are the server's own tool (pacat, under a name of the
// test's own), started apart from the test so that they are foreign processes; what the speakers
// play is recorded from their monitor.

#include "fixtures/goertzel.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"
#include "fixtures/tone_spectrum.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <functional>
#include <thread>

namespace test_external_sources_on_server {

using fixture::ServerEngine;
using fixture::sinkId;
using zolv::testing::PulseTestWorld;

namespace {

constexpr double kPlayerHz = 880.0;
constexpr int kToneSeconds = 90;
constexpr int kWindowFrames = PulseTestWorld::kRate / 20; // 50 ms
constexpr double kAudibleDbfs = -40.0;
constexpr double kSilentDbfs = -90.0;
// The automatic system source captures the default sink's playback within this of "start".
constexpr qint64 kSystemCaptureBoundMs = 3000;
// A relaunched selected application is heard within this of its first sound.
constexpr qint64 kRelaunchHeardBoundMs = 2000;
const QString kPlayerSource = QStringLiteral("source-player");
// A second application beside the first, with a tone of its own.
const QString kSecondPlayerSource = QStringLiteral("source-songplayer");
constexpr double kSecondPlayerHz = 1320.0;
// How long a relaunched application's level and pitch are judged on PulseAudio: a minute. On
// PipeWire, where the pitch is printed and only the level judged, a shorter recording.
constexpr int kRelaunchJudgedMs = 60000;
// How far a relaunched application's tone may stray from the pitch its player plays at, in real
// time, on PulseAudio, over that minute from a second after the re-attach. A stream that kept the
// old stream's learnt fill and drift played 630-960 ppm flat. A fresh capture reads its rate off
// its packets within two seconds (100-170 ppm off at worst, which its fill then steers out), and
// the monitor output, restarted by each source that comes or goes, starts again at its device's
// rate; over a minute the tone came within 30 ppm of its player.
constexpr double kRelaunchPitchBoundPpm = 100.0;

// How long a relaunch row records: the judged minute on PulseAudio, `shortMs` on PipeWire.
int relaunchRecordingMs(int shortMs)
{
    return zolv::testing::testsRunOnPipeWire() ? shortMs : kRelaunchJudgedMs;
}

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A player that is nobody's child here: a copy of pacat under its own name, playing a tone file
// to one sink. Killed by its pid when the test ends.
class DetachedPlayer
{
public:
    ~DetachedPlayer() { stop(); }

    bool start(const QString &program, const QString &toneFile, const QString &sink)
    {
        return QProcess::startDetached(program,
                                       {QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--rate=48000"),
                                        QStringLiteral("--channels=2"), QStringLiteral("--format=s16le"),
                                        QStringLiteral("--device=") + sink, toneFile},
                                       QString(), &m_pid);
    }
    void stop()
    {
        if (m_pid > 0)
            ::kill(pid_t(m_pid), SIGKILL);
        m_pid = 0;
    }
    qint64 pid() const { return m_pid; }

private:
    qint64 m_pid = 0;
};

// A stereo 16-bit tone file for the players.
bool writeTone(const QString &path, double hz)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray bytes(kToneSeconds * PulseTestWorld::kRate * 4, Qt::Uninitialized);
    auto *samples = reinterpret_cast<qint16 *>(bytes.data());
    for (int i = 0; i < kToneSeconds * PulseTestWorld::kRate; ++i) {
        const auto value = qint16(std::lround(9000.0 * std::sin(2.0 * M_PI * hz * i / PulseTestWorld::kRate)));
        samples[2 * i] = samples[2 * i + 1] = value;
    }
    return file.write(bytes) == bytes.size();
}

// The first frame from `from` on that starts a 50 ms window carrying the tone; -1 when none does.
qint64 firstToneFrame(const std::vector<float> &samples, std::size_t from, double hz)
{
    for (std::size_t first = from; (first + kWindowFrames) * 2 <= samples.size(); first += kWindowFrames / 2) {
        std::vector<float> window(samples.begin() + std::ptrdiff_t(first * 2),
                                  samples.begin() + std::ptrdiff_t((first + kWindowFrames) * 2));
        if (zolv::testing::hannGoertzelDbfs(window, hz) > kAudibleDbfs)
            return qint64(first);
    }
    return -1;
}

// The pitch of the tone near `hz` over a whole stereo recording, in ppm off `hz`.
double tonePitchPpm(const std::vector<float> &samples, double hz)
{
    return (zolv::testing::toneFrequency(samples, 0, samples.size() / 2, hz) / hz - 1.0) * 1e6;
}

// The correction the engine's monitor output applies against its device's clock, in ppm: every
// source heard on the monitor (the microphone's too) moves with it.
double monitorCorrectionPpm(const QJsonObject &state)
{
    return state.value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("monitor")).toObject()
        .value(QStringLiteral("correctionPpm")).toDouble();
}

QStringList idsOf(const QJsonArray &records)
{
    QStringList ids;
    for (const QJsonValue &record : records)
        ids << record.toObject().value(QStringLiteral("id")).toString();
    ids.sort();
    return ids;
}

QString defaultOutputId(const QJsonObject &state)
{
    for (const QJsonValue &entry : state.value(QStringLiteral("devices")).toObject().value(QStringLiteral("outputs")).toArray())
        if (entry.toObject().value(QStringLiteral("isDefault")).toBool())
            return entry.toObject().value(QStringLiteral("id")).toString();
    return {};
}

// The session without the automatic system source, so that only an explicit start captures the system.
QJsonObject withoutSystemSource(QJsonObject session)
{
    for (const char *list : {"sources", "channels"}) {
        QJsonArray kept;
        for (const QJsonValue &entry : session.value(QLatin1String(list)).toArray()) {
            const QJsonObject record = entry.toObject();
            if (record.value(QStringLiteral("id")) != QJsonValue(QStringLiteral("source-system"))
                && record.value(QStringLiteral("id")) != QJsonValue(QStringLiteral("channel-system")))
                kept.append(record);
        }
        session.insert(QLatin1String(list), kept);
    }
    return session;
}

// The session with an application source of `identity` in a channel of its own that sends to the
// monitor mix at full level.
QJsonObject withApplicationSource(QJsonObject session, const QString &identity, const QString &sourceId = kPlayerSource)
{
    const QString suffix = sourceId.section(QLatin1Char('-'), 1);
    const auto append = [&session](const char *list, const QJsonObject &record) {
        QJsonArray items = session.value(QLatin1String(list)).toArray();
        items.append(record);
        session.insert(QLatin1String(list), items);
    };
    QJsonObject source = session.value(QStringLiteral("sources")).toArray().first().toObject();
    source.insert(QStringLiteral("id"), sourceId);
    source.insert(QStringLiteral("kind"), QStringLiteral("application"));
    source.insert(QStringLiteral("identity"), identity);
    source.insert(QStringLiteral("name"), sourceId == kPlayerSource ? QStringLiteral("Player") : suffix);
    append("sources", source);
    QJsonObject channel = session.value(QStringLiteral("channels")).toArray().first().toObject();
    channel.insert(QStringLiteral("id"), QStringLiteral("channel-") + suffix);
    channel.insert(QStringLiteral("sourceIds"), QJsonArray{sourceId});
    append("channels", channel);
    QJsonObject send = session.value(QStringLiteral("sends")).toArray().first().toObject();
    send.insert(QStringLiteral("id"), QStringLiteral("send-%1-monitor").arg(suffix));
    send.insert(QStringLiteral("channelId"), QStringLiteral("channel-") + suffix);
    send.insert(QStringLiteral("mixId"), QStringLiteral("mix-monitor"));
    send.insert(QStringLiteral("gainDb"), 0.0);
    append("sends", send);
    return session;
}

// The session without an earlier test's player sources.
QJsonObject withoutPlayerSource(QJsonObject session)
{
    for (const char *list : {"sources", "channels", "sends"}) {
        QJsonArray kept;
        for (const QJsonValue &entry : session.value(QLatin1String(list)).toArray()) {
            const QString id = entry.toObject().value(QStringLiteral("id")).toString();
            bool player = false;
            for (const QString &source : {kPlayerSource, kSecondPlayerSource}) {
                const QString suffix = source.section(QLatin1Char('-'), 1);
                player = player || id == source || id == QStringLiteral("channel-") + suffix
                      || id == QStringLiteral("send-%1-monitor").arg(suffix);
            }
            if (!player)
                kept.append(entry);
        }
        session.insert(QLatin1String(list), kept);
    }
    return session;
}

QJsonObject playerStatus(const QJsonObject &state, const QString &sourceId = kPlayerSource)
{
    return state.value(QStringLiteral("sessionMeters")).toObject().value(QStringLiteral("sources")).toObject()
        .value(sourceId).toObject().value(QStringLiteral("status")).toObject();
}

bool capturesSound(const QJsonObject &status)
{
    return status.value(QStringLiteral("captureState")) == QJsonValue(QStringLiteral("capturing"))
        && status.value(QStringLiteral("nonZeroFrames")).toDouble() > 0;
}

// The tone's median level over the 100 ms windows of a stereo recording, read in a band of bins
// around it: the monitor output's clock correction moves every tone's pitch by up to 0.2 % (on
// PipeWire it swings to +1,900 ppm for seconds), which its single bin would read as a level 0.4 dB
// low at 1320 Hz.
double medianToneDbfs(const std::vector<float> &samples, double hz)
{
    constexpr std::size_t kWindowSamples = PulseTestWorld::kRate / 10 * 2;
    std::vector<double> levels;
    for (std::size_t at = 0; at + kWindowSamples <= samples.size(); at += kWindowSamples)
        levels.push_back(zolv::testing::hannBandDbfs(
            {samples.begin() + std::ptrdiff_t(at), samples.begin() + std::ptrdiff_t(at + kWindowSamples)}, hz));
    if (levels.empty())
        return -300.0;
    std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

// The server's index of the playback stream that process `pid` plays on the sink `sink`; -1 when none.
qint64 sinkInputOf(PulseTestWorld &world, qint64 pid, const QString &sink)
{
    QString sinks;
    QString inputs;
    if (!world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, &sinks)
        || !world.server().pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}, &inputs))
        return -1;
    QString sinkIndex;
    for (const QString &line : sinks.split(QLatin1Char('\n')))
        if (line.section(QLatin1Char('\t'), 1, 1) == sink)
            sinkIndex = line.section(QLatin1Char('\t'), 0, 0);
    for (const QString &block : inputs.split(QStringLiteral("Sink Input #"), Qt::SkipEmptyParts)) {
        const bool onSink = block.contains(QRegularExpression(QStringLiteral("\\n\\s*Sink: %1\\n").arg(sinkIndex)));
        const bool ofProcess = block.contains(QStringLiteral("application.process.id = \"%1\"").arg(pid));
        if (!sinkIndex.isEmpty() && onSink && ofProcess)
            return block.section(QLatin1Char('\n'), 0, 0).trimmed().toLongLong();
    }
    return -1;
}

// The record streams (source outputs) of process `pid` that record what the sink `sink` plays:
// on its monitor source, or (as PipeWire lists a monitor of one playback stream) aimed at one of
// its playback streams; -1 when the server cannot be asked.
int recordStreamsOf(PulseTestWorld &world, qint64 pid, const QString &sink)
{
    QString sinks;
    QString sources;
    QString inputs;
    QString outputs;
    if (!world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, &sinks)
        || !world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &sources)
        || !world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &inputs)
        || !world.server().pactl({QStringLiteral("list"), QStringLiteral("source-outputs")}, &outputs))
        return -1;
    const auto indexOf = [](const QString &listing, const QString &name) {
        for (const QString &line : listing.split(QLatin1Char('\n')))
            if (line.section(QLatin1Char('\t'), 1, 1) == name)
                return line.section(QLatin1Char('\t'), 0, 0);
        return QString();
    };
    const QString sinkIndex = indexOf(sinks, sink);
    const QString monitorIndex = indexOf(sources, sink + QStringLiteral(".monitor"));
    if (sinkIndex.isEmpty() || monitorIndex.isEmpty())
        return -1;
    QStringList playing;
    for (const QString &line : inputs.split(QLatin1Char('\n')))
        if (!line.isEmpty() && line.section(QLatin1Char('\t'), 1, 1) == sinkIndex)
            playing << line.section(QLatin1Char('\t'), 0, 0);
    int count = 0;
    for (const QString &block : outputs.split(QStringLiteral("Source Output #"), Qt::SkipEmptyParts)) {
        if (!block.contains(QStringLiteral("application.process.id = \"%1\"").arg(pid)))
            continue;
        bool recordsSink = block.contains(QRegularExpression(QStringLiteral("\\n\\s*Source: %1\\n").arg(monitorIndex)));
        for (const QString &input : playing)
            recordsSink = recordsSink || block.contains(QStringLiteral("target.object = \"%1\"").arg(input));
        count += recordsSink;
    }
    return count;
}

// The times the threads of process `pid` named one of `names` slept and were woken so far (their
// voluntary context switches).
std::uint64_t threadWakes(qint64 pid, const QList<QByteArray> &names)
{
    std::uint64_t wakes = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || !names.contains(comm.readAll().trimmed()))
            continue;
        QFile status(tasks.filePath(task + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                wakes += line.mid(int(sizeof("voluntary_ctxt_switches:")) - 1).trimmed().toULongLong();
    }
    return wakes;
}

// How fast recordings grow in real time: a thread notes when each recording slot's file grew and
// to how many frames, and a line fitted through those points gives its frames per CLOCK_MONOTONIC
// second. The test world's null sinks need not play 48,000 frames a second (on PulseAudio they run
// some 250-420 ppm fast): a tone's pitch read against a recording's frames is its pitch in real
// time only once scaled by that rate.
class RecordingRate
{
public:
    struct Fit {
        double framesPerSecond = 0.0;
        // The fit's standard error, in ppm of the rate.
        double errorPpm = 0.0;
    };

    RecordingRate(PulseTestWorld &world, int slotCount)
        : m_slotCount(std::min(slotCount, 2))
        , m_thread([this, &world] {
            const auto start = std::chrono::steady_clock::now();
            std::size_t last[2] = {0, 0};
            while (!m_stop.load(std::memory_order_relaxed)) {
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                for (int slot = 0; slot < m_slotCount; ++slot) {
                    const std::size_t frames = world.recordedFrames(slot);
                    if (frames != last[slot])
                        m_points[slot].push_back({seconds, double(frames)});
                    last[slot] = frames;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        })
    {
    }
    ~RecordingRate() { stop(); }
    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    // One slot's rate, once stopped; its first half second (the recorder's own start) left out.
    Fit fit(int slot) const
    {
        std::vector<std::pair<double, double>> points;
        for (const auto &point : m_points[slot])
            if (point.first > m_points[slot].front().first + 0.5)
                points.push_back(point);
        Fit result;
        if (points.size() < 10)
            return result;
        double meanT = 0.0, meanF = 0.0;
        for (const auto &[t, f] : points) {
            meanT += t / double(points.size());
            meanF += f / double(points.size());
        }
        double sxx = 0.0, sxy = 0.0;
        for (const auto &[t, f] : points) {
            sxx += (t - meanT) * (t - meanT);
            sxy += (t - meanT) * (f - meanF);
        }
        result.framesPerSecond = sxy / sxx;
        double residuals = 0.0;
        for (const auto &[t, f] : points) {
            const double off = f - meanF - result.framesPerSecond * (t - meanT);
            residuals += off * off;
        }
        result.errorPpm = std::sqrt(residuals / double(points.size() - 2)) / std::sqrt(sxx) / result.framesPerSecond * 1e6;
        return result;
    }

private:
    int m_slotCount;
    std::atomic<bool> m_stop{false};
    std::vector<std::pair<double, double>> m_points[2];
    std::thread m_thread;
};

// A rate in ppm off the nominal 48,000 frames a second.
double ratePpm(const RecordingRate::Fit &fit)
{
    return (fit.framesPerSecond / PulseTestWorld::kRate - 1.0) * 1e6;
}

} // namespace

class TestExternalSourcesOnServer : public QObject
{
    Q_OBJECT

private:
    PulseTestWorld m_world;
    QTemporaryDir m_folder;
    QString m_toneFile;
    QString m_playerProgram;
    QString m_secondToneFile;
    QString m_secondPlayerProgram;
    ServerEngine m_engine;
    std::unique_ptr<ControlTestClient> m_client;

    QJsonObject request(const QString &op, const QJsonObject &args = {})
    {
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = m_client->request(m_engine.nextId++, op, args);
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
            },
            20000);
        return reply;
    }
    // The speakers' monitor recorded for `ms` after `waitMs`, the client kept reading meanwhile.
    std::vector<float> recordMonitor(int waitMs, int ms)
    {
        if (waitMs > 0)
            ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return false; }, waitMs);
        if (!m_world.startRecording(QStringLiteral("speakers.monitor")))
            return {};
        ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return false; }, ms);
        return m_world.stopRecording();
    }
    // What the speakers (the monitor) and the headset (where the players play) play, recorded at
    // once for `ms` after `waitMs`, with each recording's rate in real time.
    struct TimedRecordings {
        std::vector<float> speakers;
        std::vector<float> headset;
        RecordingRate::Fit speakersRate;
        RecordingRate::Fit headsetRate;
        // A tone's pitch on the speakers against the pitch its player plays at on the headset, both
        // in real time, in ppm: the player plays its file at the headset's rate.
        double pitchAgainstPlayerPpm(double hz) const
        {
            return (zolv::testing::toneFrequency(speakers, 0, speakers.size() / 2, hz) / hz * speakersRate.framesPerSecond
                        / headsetRate.framesPerSecond
                    - 1.0)
                * 1e6;
        }
        // The same over each 10 s of the recording, for the log: "+12 -30 ...".
        QString pitchesAgainstPlayerPpm(double hz) const
        {
            QStringList pitches;
            const std::size_t frames = speakers.size() / 2;
            const auto step = std::size_t(10 * PulseTestWorld::kRate);
            for (std::size_t start = 0; start + step <= frames; start += step)
                pitches << QString::asprintf("%+.0f", (zolv::testing::toneFrequency(speakers, start, step, hz) / hz
                                                          * speakersRate.framesPerSecond / headsetRate.framesPerSecond
                                                      - 1.0)
                                                         * 1e6);
            return pitches.join(QLatin1Char(' '));
        }
        // The same against the file's own pitch at 48,000 frames a second of real time.
        double pitchAgainstFilePpm(double hz) const
        {
            return (zolv::testing::toneFrequency(speakers, 0, speakers.size() / 2, hz) / hz * speakersRate.framesPerSecond
                        / PulseTestWorld::kRate
                    - 1.0)
                * 1e6;
        }
    };
    TimedRecordings recordMonitorAndHeadset(int waitMs, int ms)
    {
        TimedRecordings result;
        if (waitMs > 0)
            ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return false; }, waitMs);
        if (!m_world.startRecording(QStringLiteral("speakers.monitor"), 0)
            || !m_world.startRecording(QStringLiteral("headset.monitor"), 1))
            return result;
        RecordingRate rate(m_world, 2);
        ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return false; }, ms);
        rate.stop();
        result.speakersRate = rate.fit(0);
        result.headsetRate = rate.fit(1);
        result.speakers = m_world.stopRecording(0);
        result.headset = m_world.stopRecording(1);
        return result;
    }
    QJsonObject stateNow() { return ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return true; }); }
    // Audio runs (a test run alone starts it here).
    // Empty when audio runs or starts; else the start's refusal.
    QString audioStartFailure()
    {
        // While device work is in flight (a capture or copy change of the test before) the state says
        // "running" false with an operation pending; the audio's own state shows once it is done.
        QJsonObject before = ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
            return !state.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("pendingOperation")).toBool();
        });
        if (before.isEmpty())
            before = stateNow();
        // That state may have waited on the socket since before the last start: whether audio runs
        // now is the newest state's to say.
        const QJsonObject newest = m_client->newestState();
        if (!newest.isEmpty()
            && !newest.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("pendingOperation")).toBool())
            before = newest;
        if (before.value(QStringLiteral("running")).toBool())
            return {};
        const QJsonObject reply = m_engine.startAudio(*m_client);
        if (reply.value(QStringLiteral("ok")).toBool())
            return {};
        // Why audio was not running: the engine's own account of its last stop.
        QJsonObject why;
        for (const char *key : {"error", "lastError", "audioSafety", "audioRecovery", "lifecycle"})
            why.insert(QLatin1String(key), before.value(QLatin1String(key)));
        return QStringLiteral("start refused: ") + text(reply) + QStringLiteral("; before it: ") + text(why);
    }

    // The session gets the player's application source, the player plays on `sink`, and the source
    // captures it; the failure otherwise.
    QString captureAPlayer(DetachedPlayer &player, const QString &sink)
    {
        const QJsonObject session = withApplicationSource(
            withoutPlayerSource(stateNow().value(QStringLiteral("session")).toObject()), m_playerProgram);
        const QJsonObject committed = request(QStringLiteral("sessionCommit"), {{"schemaVersion", 5}, {"document", session}});
        if (!committed.value(QStringLiteral("ok")).toBool())
            return text(committed);
        if (!player.start(m_playerProgram, m_toneFile, sink))
            return QStringLiteral("the player did not start");
        QJsonObject attached;
        ControlTestClient::spinUntil(
            [&] {
                attached = request(QStringLiteral("sourceAttach"), {{"sourceId", kPlayerSource}, {"pid", double(player.pid())}});
                return attached.value(QStringLiteral("ok")).toBool();
            },
            10000);
        if (!attached.value(QStringLiteral("ok")).toBool())
            return text(attached);
        const bool captured = !ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
                                   return capturesSound(playerStatus(state));
                               }).isEmpty();
        return captured ? QString() : QStringLiteral("the player is not captured");
    }

private slots:
    void initTestCase()
    {
        QString error;
        if (!m_world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        QVERIFY(m_world.server().pactl({QStringLiteral("set-default-sink"), QStringLiteral("headset")}));
        m_toneFile = m_folder.filePath(QStringLiteral("tone.raw"));
        QVERIFY(writeTone(m_toneFile, kPlayerHz));
        m_playerProgram = m_folder.filePath(QStringLiteral("tuneplayer"));
        QVERIFY(QFile::copy(QStringLiteral("/usr/bin/pacat"), m_playerProgram));
        QVERIFY(QFile::setPermissions(m_playerProgram, QFile::permissions(m_playerProgram) | QFileDevice::ExeOwner));
        m_playerProgram = QFileInfo(m_playerProgram).canonicalFilePath();
        m_secondToneFile = m_folder.filePath(QStringLiteral("song.raw"));
        QVERIFY(writeTone(m_secondToneFile, kSecondPlayerHz));
        m_secondPlayerProgram = m_folder.filePath(QStringLiteral("songplayer"));
        QVERIFY(QFile::copy(QStringLiteral("/usr/bin/pacat"), m_secondPlayerProgram));
        QVERIFY(QFile::setPermissions(m_secondPlayerProgram, QFile::permissions(m_secondPlayerProgram) | QFileDevice::ExeOwner));
        m_secondPlayerProgram = QFileInfo(m_secondPlayerProgram).canonicalFilePath();
        QVERIFY2(m_engine.start(m_world.server().address(), error), qPrintable(error));
        m_client = m_engine.connect();
        QVERIFY(m_client);
    }

    // A player plays on the default sink before audio starts: once "start" is answered, the
    // automatic system source captures its sound within the bound, from the inventory's default
    // output, and every list names the devices by the same ids.
    void automaticSystemSourceCapturesTheDefaultSink()
    {
        DetachedPlayer player;
        QVERIFY(player.start(m_playerProgram, m_toneFile, QStringLiteral("headset")));
        // The default before the start: once audio runs the engine makes its physical monitor the
        // default playback. The engine lists the server's devices a moment after it came up (on a
        // busy machine its first pushes still carry no outputs): the first push that lists a default.
        const QString defaultBefore = defaultOutputId(ServerEngine::awaitState(
            *m_client, [](const QJsonObject &state) { return !defaultOutputId(state).isEmpty(); }));
        QCOMPARE(defaultBefore, sinkId(QStringLiteral("headset")));
        QElapsedTimer sinceStart;
        const QJsonObject started = m_engine.startAudio(*m_client);
        sinceStart.start();
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(text(started)));
        const QJsonObject capturing = ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
            return capturesSound(state.value(QStringLiteral("system")).toObject());
        });
        const qint64 capturedAfterMs = sinceStart.elapsed();
        QVERIFY2(!capturing.isEmpty(), qPrintable(text(stateNow().value(QStringLiteral("system")).toObject())));
        qInfo("system source captures %lld ms after start", capturedAfterMs);
        QVERIFY2(capturedAfterMs <= kSystemCaptureBoundMs, qPrintable(QString::number(capturedAfterMs)));

        const QJsonObject system = capturing.value(QStringLiteral("system")).toObject();
        QCOMPARE(system.value(QStringLiteral("deviceId")).toString(), sinkId(QStringLiteral("headset")));
        QCOMPARE(system.value(QStringLiteral("deviceId")).toString(), defaultBefore);
        const QJsonObject listing = request(QStringLiteral("externalSources")).value(QStringLiteral("sources")).toObject();
        const QStringList outputs = idsOf(capturing.value(QStringLiteral("devices")).toObject().value(QStringLiteral("outputs")).toArray());
        QVERIFY(outputs.contains(sinkId(QStringLiteral("speakers"))));
        QCOMPARE(idsOf(listing.value(QStringLiteral("devices")).toArray()), outputs);
        player.stop();
    }

    // The automatic system source with nothing playing on the sink it records, while a player plays
    // on another sink: no record stream of the engine on either sink and no wakes of its capture
    // threads; a player started on the recorded sink opens one and is heard in the source; once it
    // ends the stream closes again.
    void idleSystemSourceOpensNoStreamAndSleeps()
    {
        const QString failure = audioStartFailure();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(!ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
                     return state.value(QStringLiteral("system")).toObject().value(QStringLiteral("selected")).toBool();
                 }).isEmpty());
        QString defaultSink;
        QVERIFY(m_world.server().pactl({QStringLiteral("get-default-sink")}, &defaultSink));
        defaultSink = defaultSink.trimmed();
        const qint64 engine = m_engine.process.processId();
        const QString otherSink = defaultSink == QLatin1String("headset") ? QStringLiteral("speakers") : QStringLiteral("headset");
        QCOMPARE(recordStreamsOf(m_world, engine, otherSink), 0);
        DetachedPlayer elsewhere;
        QVERIFY(elsewhere.start(m_secondPlayerProgram, m_secondToneFile, otherSink));
        QTRY_COMPARE_WITH_TIMEOUT(recordStreamsOf(m_world, engine, defaultSink), 0, 5000);
        // The capture backs off its polls within a second of the last stream's end; then it sleeps.
        ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return false; }, 1500);
        const QList<QByteArray> captureThreads{"zolv-loopback", "zolv-follow"};
        const std::uint64_t wakesBefore = threadWakes(engine, captureThreads);
        ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return false; }, 2000);
        const std::uint64_t quietWakes = threadWakes(engine, captureThreads) - wakesBefore;
        qInfo("capture threads woken %llu times in 2 s with nothing on %s", static_cast<unsigned long long>(quietWakes),
              qPrintable(defaultSink));
        QVERIFY2(quietWakes <= 2, qPrintable(QString::number(quietWakes)));
        QCOMPARE(recordStreamsOf(m_world, engine, defaultSink), 0);
        QCOMPARE(recordStreamsOf(m_world, engine, otherSink), 0);

        const auto heardFrames = [](const QJsonObject &state) {
            return state.value(QStringLiteral("system")).toObject().value(QStringLiteral("nonZeroFrames")).toDouble();
        };
        const double framesBefore = heardFrames(stateNow());
        DetachedPlayer player;
        QVERIFY(player.start(m_playerProgram, m_toneFile, defaultSink));
        QTRY_COMPARE_WITH_TIMEOUT(recordStreamsOf(m_world, engine, defaultSink), 1, 5000);
        QCOMPARE(recordStreamsOf(m_world, engine, otherSink), 0);
        QVERIFY2(!ServerEngine::awaitState(*m_client, [&](const QJsonObject &state) {
                     return heardFrames(state) > framesBefore + PulseTestWorld::kRate / 10;
                 }).isEmpty(),
                 qPrintable(text(stateNow().value(QStringLiteral("system")).toObject())));
        player.stop();
        QTRY_COMPARE_WITH_TIMEOUT(recordStreamsOf(m_world, engine, defaultSink), 0, 5000);
        elsewhere.stop();
    }

    // Without the automatic source, "systemStart" takes a device by the inventory's id; the server's
    // bare device name is no id of the inventory.
    void systemStartTakesTheInventorysIds_data()
    {
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("inventory id") << sinkId(QStringLiteral("headset")) << QString();
        QTest::newRow("bare sink name") << QString::fromLatin1(QByteArray("headset").toBase64())
                                        << QStringLiteral("所选系统混音设备已不存在");
    }
    void systemStartTakesTheInventorysIds()
    {
        QFETCH(QString, deviceId);
        QFETCH(QString, refusal);
        {
            const QString refused = audioStartFailure();
            QVERIFY2(refused.isEmpty(), qPrintable(refused));
        }
        const QJsonObject session = withoutSystemSource(stateNow().value(QStringLiteral("session")).toObject());
        const QJsonObject committed = request(QStringLiteral("sessionCommit"), {{"schemaVersion", 5}, {"document", session}});
        QVERIFY2(committed.value(QStringLiteral("ok")).toBool(), qPrintable(text(committed)));
        // The automatic source is released and the system route has let go of it.
        QVERIFY2(!ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
                     return !state.value(QStringLiteral("system")).toObject().value(QStringLiteral("selected")).toBool()
                         && !state.value(QStringLiteral("windowsSystemRoute")).toObject().value(QStringLiteral("active")).toBool();
                 }, 5000).isEmpty(), qPrintable(text(stateNow().value(QStringLiteral("windowsSystemRoute")).toObject()) + text(stateNow().value(QStringLiteral("system")).toObject())));

        DetachedPlayer player;
        QVERIFY(player.start(m_playerProgram, m_toneFile, QStringLiteral("headset")));
        const QJsonObject reply =
            request(QStringLiteral("systemStart"), {{"mode", "system"}, {"deviceId", deviceId}, {"riskAccepted", true}});
        QCOMPARE(reply.value(QStringLiteral("error")).toString(), refusal);
        QCOMPARE(reply.value(QStringLiteral("ok")).toBool(), refusal.isEmpty());
        if (refusal.isEmpty()) {
            // The system source runs on that device (the device choice of the automatic source,
            // which the session no longer has, tears it down at its next pass).
            const QJsonObject system = stateNow().value(QStringLiteral("system")).toObject();
            QVERIFY2(system.value(QStringLiteral("selected")).toBool(), qPrintable(text(system)));
            QCOMPARE(system.value(QStringLiteral("mode")).toString(), QStringLiteral("system"));
            QCOMPARE(system.value(QStringLiteral("deviceId")).toString(), deviceId);
            QVERIFY(request(QStringLiteral("systemStop")).value(QStringLiteral("ok")).toBool());
        }
        player.stop();
    }

    // A copy-only application capture is played into the monitor only where the monitor does not
    // already carry the application itself: recorded from the engine's own stream on the speakers.
    void copyStaysOffTheApplicationsOwnSink_data()
    {
        QTest::addColumn<QString>("playerSink");
        QTest::addColumn<bool>("copyHeard");
        QTest::newRow("player on the headset") << QStringLiteral("headset") << true;
        QTest::newRow("player on the speakers") << QStringLiteral("speakers") << false;
    }
    void copyStaysOffTheApplicationsOwnSink()
    {
        QFETCH(QString, playerSink);
        QFETCH(bool, copyHeard);
        {
            const QString refused = audioStartFailure();
            QVERIFY2(refused.isEmpty(), qPrintable(refused));
        }
        DetachedPlayer player;
        const QString failure = captureAPlayer(player, playerSink);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // Two route evidence periods for the copy to settle where it belongs.
        ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return false; }, 2000);

        const qint64 engineStream = sinkInputOf(m_world, m_engine.process.processId(), QStringLiteral("speakers"));
        QVERIFY(engineStream >= 0);
        QVERIFY(m_world.startRecordingStream(std::uint32_t(engineStream)));
        ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return false; }, 1500);
        const std::vector<float> recorded = m_world.stopRecording();
        QVERIFY(recorded.size() >= std::size_t(PulseTestWorld::kRate) * 2);
        const double toneDbfs = medianToneDbfs({recorded.end() - PulseTestWorld::kRate * 2, recorded.end()}, kPlayerHz);
        qInfo("player's tone in the engine's stream: %.1f dBFS", toneDbfs);
        if (copyHeard)
            QVERIFY2(toneDbfs > kAudibleDbfs, qPrintable(QString::number(toneDbfs)));
        else
            QVERIFY2(toneDbfs < kSilentDbfs, qPrintable(QString::number(toneDbfs)));
        // Still captured all along.
        QVERIFY(capturesSound(playerStatus(stateNow())));
        QVERIFY(request(QStringLiteral("sourceDetach"), {{"sourceId", kPlayerSource}}).value(QStringLiteral("ok")).toBool());
        player.stop();
    }

    // A selected application that ends and is started again is heard on the monitor within the
    // bound of its first sound: its new stream refreshes the listing, which finds it.
    void relaunchedApplicationIsHeardSoon()
    {
        {
            const QString refused = audioStartFailure();
            QVERIFY2(refused.isEmpty(), qPrintable(refused));
        }
        // The player plays to the headset; the engine's monitor is the speakers.
        DetachedPlayer player;
        const QString failure = captureAPlayer(player, QStringLiteral("headset"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // Its level and pitch on the monitor before it ends.
        const std::vector<float> before = recordMonitor(1000, 3000);

        player.stop();
        QVERIFY(!ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
                     return playerStatus(state).value(QStringLiteral("captureState")) == QJsonValue(QStringLiteral("offline"));
                 }).isEmpty());
        // Long after the fast recovery's own listing.
        ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return false; }, 2500);

        QVERIFY(m_world.startRecording(QStringLiteral("speakers.monitor")));
        QVERIFY(QTest::qWaitFor([&] { return m_world.recordedFrames() > std::size_t(PulseTestWorld::kRate / 2); }, 10000));
        const std::size_t launchedAt = m_world.recordedFrames();
        DetachedPlayer again;
        QVERIFY(again.start(m_playerProgram, m_toneFile, QStringLiteral("headset")));
        ServerEngine::awaitState(*m_client, [](const QJsonObject &state) { return capturesSound(playerStatus(state)); }, 10000);
        ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return false; }, 1000);
        const std::vector<float> recorded = m_world.stopRecording();
        // From a second after the re-attach on: the new stream plays as the old one did, at the
        // pitch its player plays at, not with the old stream's learnt fill and drift.
        const TimedRecordings timed = recordMonitorAndHeadset(0, relaunchRecordingMs(10000));
        const std::vector<float> &after = timed.speakers;
        const double correctionPpm = monitorCorrectionPpm(stateNow());
        again.stop();
        const qint64 first = firstToneFrame(recorded, launchedAt, kPlayerHz);
        QVERIFY2(first >= 0, qPrintable(text(stateNow().value(QStringLiteral("sessionMeters")).toObject())));
        const qint64 heardAfterMs = (first - qint64(launchedAt)) * 1000 / PulseTestWorld::kRate;
        qInfo("relaunched application heard %lld ms after it started", heardAfterMs);
        QVERIFY2(heardAfterMs <= kRelaunchHeardBoundMs, qPrintable(QString::number(heardAfterMs)));

        const double levelBefore = medianToneDbfs(before, kPlayerHz);
        const double levelAfter = medianToneDbfs(after, kPlayerHz);
        // The pitch in real time: the recordings' frames scaled by their own rates (over 10 s each is
        // read to 1-20 ppm; the tone's own frequency to well under that), against what the player
        // plays on the headset and against the file.
        const double pitchPpm = timed.pitchAgainstPlayerPpm(kPlayerHz);
        qInfo("relaunched application: %.2f dBFS before, %.2f dBFS after; pitch %+.0f ppm against its player, %+.0f ppm "
              "against the file in real time, %+.0f ppm in the recording's frames; the speakers at %+.0f ppm (+-%.1f), "
              "the headset at %+.0f ppm (+-%.1f), the monitor output's correction %+.0f ppm; against its player by 10 s: %s",
              levelBefore, levelAfter, pitchPpm, timed.pitchAgainstFilePpm(kPlayerHz), tonePitchPpm(after, kPlayerHz),
              ratePpm(timed.speakersRate), timed.speakersRate.errorPpm, ratePpm(timed.headsetRate),
              timed.headsetRate.errorPpm, correctionPpm, qPrintable(timed.pitchesAgainstPlayerPpm(kPlayerHz)));
        QVERIFY2(std::fabs(levelAfter - levelBefore) <= 0.2, qPrintable(QString::number(levelAfter - levelBefore)));
        QVERIFY2(timed.speakersRate.framesPerSecond > 0.0 && timed.headsetRate.framesPerSecond > 0.0,
                 "a recording's rate was not measured");
        // The pitch is judged on PulseAudio over the minute. On PipeWire it is printed from a shorter
        // recording: the minute there too would add two more to the test command's realtime phase
        // (over a minute on PipeWire it came within 30 ppm of its player as well).
        if (!zolv::testing::testsRunOnPipeWire())
            QVERIFY2(std::fabs(pitchPpm) <= kRelaunchPitchBoundPpm, qPrintable(QString::number(pitchPpm)));
    }

    // Two selected applications that end and are started again at once each play as they did
    // before: from a second after both are captured again, each tone at its level before the
    // restart, and at the pitch its player plays at.
    void twoRelaunchedApplicationsPlayAsBefore()
    {
        {
            const QString refused = audioStartFailure();
            QVERIFY2(refused.isEmpty(), qPrintable(refused));
        }
        const QJsonObject session = withApplicationSource(
            withApplicationSource(withoutPlayerSource(stateNow().value(QStringLiteral("session")).toObject()), m_playerProgram),
            m_secondPlayerProgram, kSecondPlayerSource);
        const QJsonObject committed = request(QStringLiteral("sessionCommit"), {{"schemaVersion", 5}, {"document", session}});
        QVERIFY2(committed.value(QStringLiteral("ok")).toBool(), qPrintable(text(committed)));
        struct Player {
            QString source;
            QString program;
            QString tone;
            double hz;
        };
        const Player players[] = {{kPlayerSource, m_playerProgram, m_toneFile, kPlayerHz},
                                  {kSecondPlayerSource, m_secondPlayerProgram, m_secondToneFile, kSecondPlayerHz}};
        const auto bothCaptured = [&](const QJsonObject &state) {
            return capturesSound(playerStatus(state, kPlayerSource)) && capturesSound(playerStatus(state, kSecondPlayerSource));
        };
        DetachedPlayer first[2];
        for (int i = 0; i < 2; ++i) {
            QVERIFY(first[i].start(players[i].program, players[i].tone, QStringLiteral("headset")));
            QJsonObject attached;
            ControlTestClient::spinUntil(
                [&] {
                    attached = request(QStringLiteral("sourceAttach"),
                                       {{"sourceId", players[i].source}, {"pid", double(first[i].pid())}});
                    return attached.value(QStringLiteral("ok")).toBool();
                },
                10000);
            QVERIFY2(attached.value(QStringLiteral("ok")).toBool(), qPrintable(text(attached)));
        }
        QVERIFY(!ServerEngine::awaitState(*m_client, bothCaptured).isEmpty());
        // Their level before: two seconds after both are captured, once the first captures settled.
        const std::vector<float> before = recordMonitor(2000, 3000);

        for (DetachedPlayer &player : first)
            player.stop();
        QVERIFY(!ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
                     return playerStatus(state, kPlayerSource).value(QStringLiteral("captureState")) == QJsonValue(QStringLiteral("offline"))
                         && playerStatus(state, kSecondPlayerSource).value(QStringLiteral("captureState"))
                                == QJsonValue(QStringLiteral("offline"));
                 }).isEmpty());
        DetachedPlayer again[2];
        for (int i = 0; i < 2; ++i)
            QVERIFY(again[i].start(players[i].program, players[i].tone, QStringLiteral("headset")));
        QVERIFY2(!ServerEngine::awaitState(*m_client, bothCaptured, 10000).isEmpty(),
                 qPrintable(text(stateNow().value(QStringLiteral("sessionMeters")).toObject())));
        const TimedRecordings timed = recordMonitorAndHeadset(1000, relaunchRecordingMs(4000));
        const std::vector<float> &after = timed.speakers;
        const double correctionPpm = monitorCorrectionPpm(stateNow());
        for (DetachedPlayer &player : again)
            player.stop();
        for (const Player &player : players) {
            const double levelBefore = medianToneDbfs(before, player.hz);
            const double levelAfter = medianToneDbfs(after, player.hz);
            qInfo("%s relaunched: %.2f dBFS before, %.2f dBFS after; pitch %+.0f ppm against its player, %+.0f ppm against "
                  "the file in real time (the speakers at %+.0f ppm, the headset at %+.0f ppm, the monitor output's "
                  "correction %+.0f ppm); against its player by 10 s: %s",
                  qPrintable(player.source), levelBefore, levelAfter, timed.pitchAgainstPlayerPpm(player.hz),
                  timed.pitchAgainstFilePpm(player.hz), ratePpm(timed.speakersRate), ratePpm(timed.headsetRate),
                  correctionPpm, qPrintable(timed.pitchesAgainstPlayerPpm(player.hz)));
            QVERIFY2(levelBefore > kAudibleDbfs, qPrintable(QString::number(levelBefore)));
            QVERIFY2(std::fabs(levelAfter - levelBefore) <= 0.2,
                     qPrintable(player.source + QLatin1Char(' ') + QString::number(levelAfter - levelBefore)));
            QVERIFY2(timed.speakersRate.framesPerSecond > 0.0 && timed.headsetRate.framesPerSecond > 0.0,
                     "a recording's rate was not measured");
            // Judged on PulseAudio, as for one application.
            const double pitchPpm = timed.pitchAgainstPlayerPpm(player.hz);
            if (!zolv::testing::testsRunOnPipeWire())
                QVERIFY2(std::fabs(pitchPpm) <= kRelaunchPitchBoundPpm,
                         qPrintable(player.source + QLatin1Char(' ') + QString::number(pitchPpm)));
        }
    }
};

} // namespace test_external_sources_on_server

QTEST_GUILESS_MAIN(test_external_sources_on_server::TestExternalSourcesOnServer)
#include "test_external_sources_on_server.moc"
