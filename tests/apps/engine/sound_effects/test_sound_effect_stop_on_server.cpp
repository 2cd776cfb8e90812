// A formal stop of a sound-board clip against what the sound server still queues: the engine runs
// on a private server whose clients ask for a long latency (PULSE_LATENCY_MSEC), so that the live
// output's stream keeps far more of the clip on the server than a stop takes to come through. A stop
// that clears the server's queue leaves the live sink silent soon after its acknowledgement; one
// that leaves the queue is heard on for as long as the server held.

#include "apps/engine/control/control_test_client.h"
#include "clip_files.h"
#include "prepared_cue.h"
#include "sink_recorder.h"
#include "fixtures/pactl_listing.h"
#include "fixtures/load_average.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"
#include "core/session/document/default_session_document.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace test_sound_effect_stop_on_server {

using fixture::ServerEngine;
using zolv::testing::PulseTestWorld;
using zolv::testing::preparedCue;
using zolv::testing::SinkRecorder;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kRate = PulseTestWorld::kRate;
// What every client of the engine asks the server to hold.
constexpr int kServerLatencyMs = 1000;
// The formal play's gains and the default document's effects send and mix level.
constexpr double kGain = 0.8;
constexpr double kMonitorGain = 0.8;
constexpr double kLiveGain = 0.5;
constexpr double kEffectsSend = 0.7;
constexpr double kMixLevel = 0.8;
constexpr double kClipAmplitude = 0.25;
// How much longer than the model the clip may be heard when the stop clears the server's queue:
// what the sink had taken already and the recording's onset and end in its blocks, with room for a
// loaded machine. A stop that leaves the queue is heard for its length on top.
constexpr double kStopReachMs = 150.0;
// How long a recorder may take to deliver its first frames, and the streams' queues to fill after a
// stop, on a loaded machine.
constexpr int kRecorderPatienceMs = 20000;
constexpr int kQueueFillPatienceMs = 10000;
// Heard: a sample above this (the clip on the live sink peaks near -20 dBFS).
constexpr float kAudible = 1e-3f;

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

float sine440(std::int64_t sampleIndex)
{
    return float(kClipAmplitude * std::sin(2.0 * std::numbers::pi * 440.0 * double(sampleIndex / 2) / kRate));
}

// The frames of a recording that lie in runs of exact zeros four frames or longer: what the server
// played for a stream that was late. The engine's own silence comes out as near zeros, and a sine
// is never exactly zero on four frames running.
std::vector<bool> serverSilence(const std::vector<float> &samples)
{
    const std::size_t frames = samples.size() / 2;
    std::vector<bool> silent(frames, false);
    std::size_t run = 0;
    for (std::size_t frame = 0; frame <= frames; ++frame) {
        const bool zero = frame < frames && samples[2 * frame] == 0.0f && samples[2 * frame + 1] == 0.0f;
        if (!zero && run >= 4)
            std::fill_n(silent.begin() + std::ptrdiff_t(frame - run), run, true);
        run = zero ? run + 1 : 0;
    }
    return silent;
}

// The clip's span in a recording: its first and last audible frame, both -1 when nothing is heard,
// and how much of it the server's silence took: a stream that ran late on a loaded machine plays on
// after such a gap, so the clip is heard for the span less the gaps.
struct HeardSpan
{
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t silentFrames = 0;
    double milliseconds() const { return first < 0 ? 0.0 : double(last - first - silentFrames) * 1000.0 / kRate; }
};

HeardSpan heardSpan(const std::vector<float> &samples, const std::vector<bool> &silent)
{
    HeardSpan span;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        if (std::fabs(samples[k]) <= kAudible)
            continue;
        if (span.first < 0)
            span.first = std::int64_t(k / 2);
        span.last = std::int64_t(k / 2);
    }
    for (std::int64_t frame = span.first; frame >= 0 && frame < span.last; ++frame)
        span.silentFrames += silent[std::size_t(frame)] ? 1 : 0;
    return span;
}

// The level of frames [from, to) outside the server's silence against the model's sine at
// `amplitude`, in dB (RMS over RMS).
double levelAgainstSine(const std::vector<float> &samples, const std::vector<bool> &silent, std::int64_t from, std::int64_t to,
                        double amplitude)
{
    double sum = 0.0;
    std::int64_t count = 0;
    for (std::int64_t frame = std::max<std::int64_t>(from, 0); frame < to && 2 * frame + 1 < std::int64_t(samples.size()); ++frame) {
        if (silent[std::size_t(frame)])
            continue;
        sum += double(samples[std::size_t(2 * frame)]) * samples[std::size_t(2 * frame)];
        ++count;
    }
    if (count == 0)
        return -999.0;
    return 20.0 * std::log10(std::sqrt(sum / double(count)) / (amplitude / std::sqrt(2.0)) + 1e-12);
}

using zolv::testing::loadAverage;

} // namespace

class TestSoundEffectStopOnServer : public QObject
{
    Q_OBJECT

private:
    PulseTestWorld m_world;
    QTemporaryDir m_temporary;
    ServerEngine m_engine;
    std::unique_ptr<ControlTestClient> m_client;

    QJsonObject request(const char *op, const QJsonObject &args = {})
    {
        return m_client->request(m_engine.nextId++, QString::fromLatin1(op), args);
    }

    // What the server holds of the engine's stream on a sink, in milliseconds: the stream's queue
    // (pactl's buffer latency) and the sink's latency; -1 when the server lists no such stream.
    bool heldOnSink(const QString &sinkName, double &queueMs, double &sinkMs)
    {
        QString sinks;
        QString inputs;
        if (!m_world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, &sinks)
            || !m_world.server().pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}, &inputs))
            return false;
        QString index;
        for (const QString &line : sinks.split(QLatin1Char('\n'))) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.size() > 1 && fields.at(1) == sinkName)
                index = fields.at(0);
        }
        const QString entry = zolv::testing::listingEntry(inputs, QStringLiteral("Sink Input #"), QStringLiteral("Sink: ") + index + QLatin1Char('\n'));
        if (index.isEmpty() || entry.isEmpty())
            return false;
        queueMs = zolv::testing::microsecondsAfter(entry, QStringLiteral("Buffer Latency:")) / 1000.0;
        sinkMs = zolv::testing::microsecondsAfter(entry, QStringLiteral("Sink Latency:")) / 1000.0;
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QString reason;
        if (!m_world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        m_engine.extraEnvironment.insert(QStringLiteral("TMPDIR"), m_temporary.path());
        m_engine.extraEnvironment.insert(QStringLiteral("PULSE_LATENCY_MSEC"), QString::number(kServerLatencyMs));
        m_engine.rootPath = m_temporary.filePath(QStringLiteral("root"));
        QVERIFY(QDir().mkpath(m_engine.rootPath));
        QVERIFY2(m_engine.start(m_world.server().address(), reason), qPrintable(reason));
        m_client = m_engine.connect();
        QVERIFY(m_client);
        // No input: a record stream under the long latency delivers in blocks of a second.
        const QJsonObject started = m_engine.startAudio(*m_client, {{"monitor", fixture::sinkId(QStringLiteral("speakers"))},
                                                                     {"output", fixture::sinkId(QStringLiteral("headset"))}});
        QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
        QVERIFY(ControlTestClient::spinUntil(
            [&] { return request("effectsStop").value("code") != QJsonValue("lifecycle_busy"); }, 20000));
        const QJsonObject committed = request(
            "sessionCommit", {{"schemaVersion", 5}, {"document", zolv::session::defaultSessionDocument()}});
        QVERIFY2(committed.value("ok").toBool(), qPrintable(text(committed)));
        // The monitor at full volume, as the levels above assume.
        const QJsonObject unity = request("previewGain", {{"gainDb", 0}});
        QVERIFY2(unity.value("ok").toBool(), qPrintable(text(unity)));
        QVERIFY(zolv::testing::writeFloatWav(m_temporary.filePath("sine.wav"), 8 * kRate, sine440));
    }

    void cleanupTestCase()
    {
        if (m_client) {
            request("shutdown");
            m_engine.process.waitForFinished(20000);
        }
    }

    // The clip plays on both sinks at the level the gains give it, and each stream keeps most of a
    // second of it on the server. After the stop a sink may carry the clip only as long as it was
    // played before the stop less what the server held, and a little more: the stop dropped the
    // held part. Spans are read within each recording, so the recorders' start-up does not enter.
    void aStopClearsWhatTheServerQueued()
    {
        // A stop starts every output over, and the queues fill with silence; one that a loaded
        // machine ran short since (a stall, a sink catching up) fills again by itself. (The stop
        // also drops prepared clips: it comes first.)
        QVERIFY(request("effectsStop").value("ok").toBool());
        const QString clip = m_temporary.filePath("sine.wav");
        QVERIFY(request("effectPrepare", {{"id", 0}, {"path", clip}}).value("ok").toBool());
        QVERIFY(!ServerEngine::awaitState(*m_client, [](const QJsonObject &state) {
                     return preparedCue(state, 0).value("status") == QLatin1String("ready");
                 }, 40000).isEmpty());
        struct Sink
        {
            QString name;
            double gain; // the clip's level on it, from the play's gains, the send and the mix
            double queueBeforeMs = -1.0;
            double queueMs = -1.0;
            double sinkMs = -1.0;
            std::vector<float> heard;
        };
        Sink sinks[] = {{QStringLiteral("speakers"), kGain * kMonitorGain * kEffectsSend * kMixLevel},
                        {QStringLiteral("headset"), kGain * kLiveGain * kEffectsSend * kMixLevel}};
        // The monitor sink through the test world's recorder, whose short blocks keep the sink's own
        // latency short, so that the engine's stream holds the long queue there too; the live sink
        // through a recorder of deep blocks.
        QVERIFY(m_world.startRecording(QStringLiteral("speakers.monitor")));
        SinkRecorder live;
        QVERIFY(live.start(m_world.server().address(), QStringLiteral("headset.monitor"), m_temporary.filePath("live.raw")));
        // Both recorders deliver before the queues are read: a sink's latency follows its recorder
        // only once that has connected, and a loaded machine connects one late.
        QVERIFY2(ControlTestClient::spinUntil([&] { return m_world.recordedFrames() > 0 && !live.recordedSoFar().empty(); },
                                              kRecorderPatienceMs),
                 "a recorder delivered nothing");
        QElapsedTimer filling;
        filling.start();
        QString levels;
        double ignored = 0.0;
        const bool filled = ControlTestClient::spinUntil(
            [&] {
                m_client->readMessage(100);
                bool full = true;
                for (Sink &sink : sinks) {
                    const bool listed = heldOnSink(sink.name, sink.queueBeforeMs, ignored);
                    full = full && listed && sink.queueBeforeMs >= 2 * kStopReachMs;
                }
                levels += QStringLiteral(" %1 ms: %2 / %3").arg(filling.elapsed()).arg(sinks[0].queueBeforeMs).arg(sinks[1].queueBeforeMs);
                return full;
            },
            kQueueFillPatienceMs);
        qInfo().noquote() << "the streams' queues on the server (speakers / headset, ms):" << levels;
        QVERIFY2(filled, qPrintable(levels));

        QElapsedTimer clock;
        clock.start();
        const QJsonObject played = request("effect", {{"path", clip}, {"id", 0}, {"gain", kGain}, {"monitor", kMonitorGain}, {"live", kLiveGain}});
        const qint64 playAnsweredMs = clock.elapsed();
        QVERIFY2(played.value("ok").toBool(), qPrintable(text(played)));
        // Long enough for the streams' queues on the server to hold nothing but the clip.
        QTest::qWait(kServerLatencyMs + 1000);
        double longest = 0.0;
        for (Sink &sink : sinks) {
            QVERIFY(heldOnSink(sink.name, sink.queueMs, sink.sinkMs));
            longest = std::max(longest, sink.queueMs + sink.sinkMs);
        }
        const qint64 stopSentMs = clock.elapsed();
        const QJsonObject stopped = request("effectStop", {{"id", 0}, {"preview", false}});
        const qint64 stoppedAtMs = clock.elapsed();
        QVERIFY2(stopped.value("ok").toBool(), qPrintable(text(stopped)));
        QTest::qWait(int(longest) + 700);
        sinks[0].heard = m_world.stopRecording();
        sinks[1].heard = live.stop();

        // The model: the clip reaches the engine's mix at most from the play's request to the stop's
        // acknowledgement, and each sink hears it later by what the server held when it began; a
        // stop that clears the queue ends it on the sink as it ends it in the mix.
        const double playedMs = double(stoppedAtMs);
        struct Judged
        {
            double held;
            double level;
            double heardMs;
            double allowedMs;
        };
        std::vector<Judged> judged;
        for (const Sink &sink : sinks) {
            const std::vector<bool> silent = serverSilence(sink.heard);
            const HeardSpan span = heardSpan(sink.heard, silent);
            const double held = std::min(sink.queueBeforeMs, sink.queueMs);
            judged.push_back({held,
                              levelAgainstSine(sink.heard, silent, span.first + kRate / 10, span.last - kRate / 10, kClipAmplitude * sink.gain),
                              span.milliseconds(), playedMs - held + kStopReachMs});
            qInfo().noquote() << sink.name << "stream held" << sink.queueBeforeMs << "ms before the play," << sink.queueMs
                              << "ms at the stop, sink" << sink.sinkMs << "ms; played at most" << playedMs << "ms (play answered in"
                              << playAnsweredMs << "ms, stop in" << stoppedAtMs - stopSentMs << "ms); heard" << judged.back().heardMs
                              << "ms (at most" << judged.back().allowedMs << ") besides" << double(span.silentFrames) * 1000.0 / kRate
                              << "ms of the server's silence; level against the model" << judged.back().level
                              << "dB; load" << loadAverage();
        }
        for (std::size_t n = 0; n < judged.size(); ++n) {
            const QString name = sinks[n].name + QStringLiteral(": ");
            // The premise: the server holds far more than the stop may take to come through.
            QVERIFY2(judged[n].held >= 2 * kStopReachMs, qPrintable(name + QString::number(judged[n].held)));
            QVERIFY2(std::fabs(judged[n].level) < 0.5, qPrintable(name + QString::number(judged[n].level)));
            QVERIFY2(judged[n].heardMs <= judged[n].allowedMs, qPrintable(name + QString::number(judged[n].heardMs)));
        }
    }
};

} // namespace test_sound_effect_stop_on_server

QTEST_GUILESS_MAIN(test_sound_effect_stop_on_server::TestSoundEffectStopOnServer)
#include "test_sound_effect_stop_on_server.moc"
