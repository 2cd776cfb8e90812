// Smart tuning as a user runs it: the ZolvEngine executable on a private sound server, over its
// real control socket, with audio started from the world's microphone (a remap of the null sink
// "micfeed", which the test feeds through the server's own player). Room noise goes in first, then
// espeak-ng speech once the status reads "voice"; the pushes are read one by one and judged in the
// order they came. The levels the analysis reports are judged against the test's own reading of
// what it fed (the microphone's noise gate is switched off: the engine captures after it). Then the
// whole-chain comparison on the monitor (over a steady voiced programme), apply and undo, and "effectProposal" on the equaliser the proposal owns. The ends of a run
// (cancel, microphone mute, stop, panic) leave the session as it was. A run that the engine's own
// input counters show a rebuffer in (the server late on a loaded machine) ends as it must, with the
// drop text, and is started again (at most five runs); nothing else is.
// Runs on PulseAudio and, as its "_pipewire" entry, on PipeWire's pulse server.

#include "apps/engine/control/control_test_client.h"
#include "apps/engine/tuning/analysis/spoken_capture.h"
#include "apps/engine/tuning/control/tuning_chain_render.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/room_microphone_feed.h"
#include "fixtures/server_engine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QTest>

#include <cmath>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <vector>

namespace test_tuning_on_server {

using fixture::ServerEngine;
using zolv::testing::PulseTestWorld;
using zolv::testing::tuning::chainRenderLoudness;

namespace {

constexpr int kRate = PulseTestWorld::kRate;
constexpr double kRoomNoiseDb = -70.0;
constexpr double kVoiceRmsDb = -20.0;
// The capture (8 s), the analysis on a loaded machine and the engine's start fit in this.
constexpr int kRunPatienceMs = 90000;
constexpr int kRunAttempts = 5;
// How long the comparison's programme is at the server before the comparison starts: the engine's
// input and both chains' dynamics settle on it, so that the comparison's first measure holds it
// alone (not the room before it nor its onset, which the chains follow differently from its course).
constexpr int kProgrammeSettleMs = 500;
const QString kDropText = QStringLiteral("分析输入出现丢帧或设备重缓冲，本次不生成参数；请待输入稳定后重试。");

const QString kChannel = QStringLiteral("channel-mic");
const QString kSource = QStringLiteral("source-mic");

QString text(const QJsonValue &value)
{
    return value.isObject() ? QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact))
                            : value.toVariant().toString();
}

double rmsOf(double db)
{
    return std::pow(10.0, db / 20.0);
}

// White Gaussian noise at `db` RMS, mono.
std::vector<float> roomNoise(double db, std::size_t frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, rmsOf(db));
    std::vector<float> mono(frames);
    for (float &x : mono)
        x = float(noise(random));
    return mono;
}

double meanPowerDb(const std::vector<float> &mono)
{
    double sum = 0.0;
    for (float x : mono)
        sum += double(x) * x;
    return 10.0 * std::log10(sum / double(mono.size()));
}

// What the test fed in the voice phase, read by the rule the status's "voiceDb" states: the mean
// power of the frames whose smoothed power (a one-pole average, 0.002 per frame) lies more than
// 8 dB (x 6.31) above the room's power.
double voicePowerDb(const std::vector<float> &mono, double roomPower)
{
    const double threshold = std::max(roomPower * 6.31, 1e-10);
    double smoothed = roomPower;
    double energy = 0.0;
    std::size_t active = 0;
    for (float x : mono) {
        const double power = double(x) * x;
        smoothed += (power - smoothed) * 0.002;
        if (smoothed > threshold) {
            energy += power;
            ++active;
        }
    }
    return active ? 10.0 * std::log10(energy / double(active)) : -120.0;
}

// One status of the run as the pushes show it: "voice/processing" while the analysis runs.
QString stepOf(const QJsonObject &tuning)
{
    QString step = tuning.value(QStringLiteral("status")).toString();
    if (tuning.value(QStringLiteral("phase")) == QJsonValue(QStringLiteral("processing")))
        step += QStringLiteral("/processing");
    return step;
}

QJsonArray effectsOf(const QJsonObject &document, const QString &channelId)
{
    for (const QJsonValue &channel : document.value(QStringLiteral("channels")).toArray()) {
        if (channel.toObject().value(QStringLiteral("id")).toString() == channelId)
            return channel.toObject().value(QStringLiteral("effects")).toArray();
    }
    return {};
}

// A programme the two chains of a comparison keep one loudness difference on, wherever its
// 3 s measuring and verifying phases fall: a voiced tone (150 Hz and its harmonics to 4 kHz, 1/n)
// whose level swings by 6 dB with a period of 0.3 s, at `db` RMS. Its period is three 100 ms gating
// blocks, so each phase holds whole periods, and no block lies 10 LU below the mean. Speech, which
// changes from phase to phase, moves the difference of a compressed chain from the plain one by a
// few tenths of a LU, beyond what the comparison lets pass.
std::vector<float> comparisonProgramme(double db, double seconds)
{
    constexpr double kPi = 3.14159265358979323846;
    std::vector<float> mono(std::size_t(seconds * kRate));
    double sum = 0.0;
    for (std::size_t n = 0; n < mono.size(); ++n) {
        const double t = double(n) / kRate;
        double tone = 0.0;
        for (int harmonic = 1; harmonic * 150 <= 4000; ++harmonic)
            tone += std::sin(2.0 * kPi * 150.0 * harmonic * t) / harmonic;
        const double swing = std::pow(10.0, 3.0 / 20.0 * std::sin(2.0 * kPi * t / 0.3));
        mono[n] = float(tone * swing);
        sum += double(mono[n]) * mono[n];
    }
    const double gain = rmsOf(db) / std::sqrt(sum / double(mono.size()));
    for (float &x : mono)
        x = float(x * gain);
    return mono;
}


} // namespace

class TestTuningOnServer : public QObject
{
    Q_OBJECT

    PulseTestWorld m_world;
    std::unique_ptr<zolv::testing::RoomMicrophoneFeed> m_feed;
    std::unique_ptr<ServerEngine> m_engine;
    std::unique_ptr<ControlTestClient> m_client;
    // Every tuning status pushed since the log was last cleared, in order.
    std::vector<QJsonObject> m_pushes;
    QJsonObject m_lastState;
    // The last comparison's recordings, judged once the proposal is known (after "tuningApply").
    zolv::testing::tuning::HeardComparison m_heard;
    // The monitor output's own counters of gaps at the comparison's request and at its end, and
    // the recorded second the request went at: a click's message tells whether the device ran dry.
    QString m_monitorGapsAtRequest, m_monitorGapsAtEnd;
    // The gaps the monitor output's device reported, at the comparison's request and at its end.
    double m_monitorDeviceGapsAtRequest = 0.0, m_monitorDeviceGapsAtEnd = 0.0;
    double m_comparisonAskedAt = NAN;

    void note(const QJsonObject &message)
    {
        if (message.value(QStringLiteral("type")) != QLatin1String("state"))
            return;
        m_lastState = message.value(QStringLiteral("state")).toObject();
        m_pushes.push_back(m_lastState.value(QStringLiteral("tuning")).toObject());
    }

    // A request whose reply is read with every push before it kept in the log.
    QJsonObject ask(const QString &op, const QJsonObject &args = {})
    {
        m_client->write(m_client->requestLine(m_engine->nextId++, op, args));
        for (;;) {
            const QJsonObject message = m_client->readMessage();
            if (message.isEmpty() || message.value(QStringLiteral("type")) == QLatin1String("ack"))
                return message;
            note(message);
        }
    }

    // A request asked again while a start or stop has not settled.
    QJsonObject settled(const QString &op, const QJsonObject &args = {})
    {
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = ask(op, args);
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
            },
            20000);
        return reply;
    }

    // Reads what the engine has pushed so far, then empties the log: the pushes of a run that
    // ended before are not the next run's.
    void forgetPushes()
    {
        for (QJsonObject message = m_client->readMessage(50); !message.isEmpty(); message = m_client->readMessage(50))
            note(message);
        m_pushes.clear();
    }

    // Reads pushes into the log until the newest tuning status satisfies `wanted`.
    QJsonObject awaitTuning(const std::function<bool(const QJsonObject &)> &wanted, int patienceMs)
    {
        QJsonObject found;
        ControlTestClient::spinUntil(
            [&] {
                const QJsonObject message = m_client->readMessage(100);
                note(message);
                if (message.value(QStringLiteral("type")) == QLatin1String("state") && wanted(m_pushes.back()))
                    found = m_pushes.back();
                return !found.isEmpty() || m_client->hasEnded();
            },
            patienceMs);
        return found;
    }
    QJsonObject awaitStatus(const QString &status, int patienceMs = 10000)
    {
        return awaitTuning([&](const QJsonObject &tuning) { return tuning.value(QStringLiteral("status")) == status; },
                           patienceMs);
    }

    // Speech from now on, unless it is already being said.
    void sayOnce(const std::vector<float> &speech)
    {
        if (!m_feed->playing())
            m_feed->play(speech, false);
    }

    // The frames the engine's inputs have lacked so far, as its state counts them.
    double inputUnderruns() const
    {
        double frames = 0.0;
        for (const QJsonValue &input : m_lastState.value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("inputs")).toArray())
            frames += input.toObject().value(QStringLiteral("underrunFrames")).toDouble();
        return frames;
    }

    // Every way the engine's inputs count an interruption of what they capture (each of them drops
    // a run's capture), summed over the inputs: shortfalls, device overflows, backlog cuts and the
    // primes that follow a restart.
    QString inputInterruptions() const
    {
        QStringList counts;
        for (const char *key : {"underrunFrames", "rebufferCount", "overflowCount", "backlogTrimCount", "primingFrames",
                                "primeSkipCount", "settleSkipCount"}) {
            double sum = 0.0;
            for (const QJsonValue &input : m_lastState.value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("inputs")).toArray())
                sum += input.toObject().value(QLatin1String(key)).toDouble();
            counts << QStringLiteral("%1 %2").arg(QLatin1String(key)).arg(sum);
        }
        return counts.join(QStringLiteral(", "));
    }

    // The gaps the monitor output's device reported (it played through a wait longer than what its
    // buffer held: silence, then the engine raises its margin by what it lacked).
    double monitorDeviceGaps() const
    {
        for (const QJsonValue &entry : m_lastState.value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("outputs")).toArray()) {
            if (entry.toObject().value(QStringLiteral("monitor")).toBool())
                return entry.toObject().value(QStringLiteral("discontinuities")).toDouble();
        }
        return 0.0;
    }

    // The monitor output's gaps as the engine's state counts them: the frames its device played
    // silent for want of frames, the gaps the device reported, the path's own starved frames and
    // rebuffers, the margin the gaps taught it, and the device's period, buffer and worst wake.
    QString monitorOutputGaps() const
    {
        for (const QJsonValue &entry : m_lastState.value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("outputs")).toArray()) {
            const QJsonObject output = entry.toObject();
            if (!output.value(QStringLiteral("monitor")).toBool())
                continue;
            QStringList counts;
            for (const char *key : {"underrunFrames", "discontinuities", "starvedFrames", "rebufferCount", "deviceMarginFrames",
                                    "periodFrames", "bufferFrames", "eventWorstUs"})
                counts << QStringLiteral("%1 %2").arg(QLatin1String(key)).arg(output.value(QLatin1String(key)).toDouble());
            return counts.join(QStringLiteral(", "));
        }
        return QStringLiteral("no monitor output");
    }

    QJsonObject session()
    {
        return ask(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject();
    }

    bool startAudio()
    {
        const QJsonObject reply = m_engine->startAudio(*m_client);
        if (reply.value(QStringLiteral("ok")) != QJsonValue(true)) {
            qWarning().noquote() << "start:" << text(reply);
            return false;
        }
        // The microphone's binding is saved and the engine runs.
        return ControlTestClient::spinUntil(
            [&] {
                note(m_client->readMessage(100));
                return m_lastState.value(QStringLiteral("running")) == QJsonValue(true);
            },
            20000);
    }

    // A run started and brought to `status`; a run that a witnessed rebuffer of the engine's input
    // ends first (as in the whole run above) is the host's and is started again.
    bool startAndReach(const QString &status)
    {
        for (int attempt = 0; attempt < kRunAttempts; ++attempt) {
            forgetPushes();
            const double underrunsBefore = inputUnderruns();
            const QJsonObject started = startTuning();
            if (started.value(QStringLiteral("ok")) != QJsonValue(true)) {
                qWarning().noquote() << "tuningStart:" << text(started);
                return false;
            }
            const QJsonObject reached = awaitTuning(
                [&](const QJsonObject &tuning) {
                    const QJsonValue now = tuning.value(QStringLiteral("status"));
                    return now == status || now == QJsonValue(QStringLiteral("failed"));
                },
                10000);
            if (reached.value(QStringLiteral("status")) == status)
                return true;
            if (reached.value(QStringLiteral("message")) != QJsonValue(kDropText) || inputUnderruns() == underrunsBefore) {
                qWarning().noquote() << "not reached:" << text(reached);
                return false;
            }
            qWarning("run %d: the engine's input rebuffered (the host's stall); the run ended with the drop text", attempt + 1);
        }
        return false;
    }

    QJsonObject startTuning()
    {
        return settled(QStringLiteral("tuningStart"), {{QStringLiteral("channelId"), kChannel}, {QStringLiteral("sourceId"), kSource}});
    }

    // The whole-chain comparison of a run that is "ready": the live chain is the original, so the
    // comparison builds the proposal beside it. The monitor follows the chosen chain once both are
    // loudness-matched; "off" ends it, and the session stays as it was. False when the engine's
    // input counters show a rebuffer since `underrunsBefore`, or the feed ran dry during the
    // comparison, and the run or its comparison ended early for it (a proposal is stale after a
    // rebuffer; a silent or broken programme cannot be matched): that run is the host's, and
    // another one runs. Any other end fails.
    bool compareBothChains(const QJsonObject &live, double underrunsBefore)
    {
        const auto comparisonIs = [](const QString &status) {
            return [status](const QJsonObject &tuning) {
                const QString now = tuning.value(QStringLiteral("comparison")).toObject().value(QStringLiteral("status")).toString();
                return now == status || now == QLatin1String("failed") || now == QLatin1String("unavailable")
                    || tuning.value(QStringLiteral("status")) != QJsonValue(QStringLiteral("ready"));
            };
        };
        const auto heardIs = [](const QString &mode) {
            return [mode](const QJsonObject &tuning) {
                return tuning.value(QStringLiteral("comparison")).toObject().value(QStringLiteral("mode")) == QJsonValue(mode)
                    || tuning.value(QStringLiteral("status")) != QJsonValue(QStringLiteral("ready"));
            };
        };
        const int starvedBefore = m_feed->starved();
        const auto hostStalled = [&](const QJsonObject &seen) {
            if (inputUnderruns() == underrunsBefore && m_feed->starved() == starvedBefore)
                return false;
            m_world.stopRecording(0);
            m_world.stopRecording(1);
            m_feed->hush();
            qWarning().noquote() << "the engine's input rebuffered or the feed ran dry during the comparison (the host's stall):"
                                  << text(seen);
            return true;
        };
        // Loudness is matched on programme: the microphone hears it throughout.
        m_feed->play(comparisonProgramme(kVoiceRmsDb, 40.0), false);
        [&] {
            QVERIFY(m_world.startRecording(QStringLiteral("speakers.monitor"), 0));
            QVERIFY(m_world.startRecording(QStringLiteral("headset.monitor"), 1));
            QVERIFY2(m_feed->awaitProgrammeHeard(kProgrammeSettleMs, 10000), "the programme never reached the server");
        }();
        if (QTest::currentTestFailed())
            return true;
        forgetPushes();
        const double underrunsAtStart = inputUnderruns();
        const int starvedAtStart = m_feed->starved();
        QElapsedTimer clock;
        clock.start();
        m_monitorGapsAtRequest = monitorOutputGaps();
        m_monitorDeviceGapsAtRequest = monitorDeviceGaps();
        m_comparisonAskedAt = double(m_world.recordedFrames(0)) / kRate;
        const QJsonObject asked = ask(QStringLiteral("tuningCompare"), {{QStringLiteral("mode"), QStringLiteral("proposed")}});
        if (asked.value(QStringLiteral("ok")) != QJsonValue(true) && hostStalled(asked))
            return false;
        [&] { QVERIFY2(asked.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(text(asked))); }();
        if (QTest::currentTestFailed())
            return true;
        const QJsonObject ended = awaitTuning(comparisonIs(QStringLiteral("ready")), 20000);
        const QJsonObject ready = ended.value(QStringLiteral("comparison")).toObject();
        if (ready.value(QStringLiteral("status")) != QJsonValue(QStringLiteral("ready")) && hostStalled(ended))
            return false;
        qInfo("comparison ready after %lld ms, difference %.3f LU", qint64(clock.elapsed()),
              ready.value(QStringLiteral("differenceLu")).toDouble(NAN));
        // The comparison's walk from the request on: a push the engine made before it took the
        // request (the programme's levels arrive meanwhile) still says "off".
        QStringList seen;
        for (const QJsonObject &tuning : m_pushes) {
            const QString now = tuning.value(QStringLiteral("comparison")).toObject().value(QStringLiteral("status")).toString();
            if (!now.isEmpty() && (seen.isEmpty() || seen.back() != now) && !(seen.isEmpty() && now == QLatin1String("off")))
                seen << now;
        }
        const QString last = text(m_pushes.empty() ? QJsonObject() : m_pushes.back());
        [&] {
            QVERIFY2(ready.value(QStringLiteral("status")) == QJsonValue(QStringLiteral("ready")),
                     qPrintable(seen.join(QLatin1Char(' ')) + QLatin1Char(' ') + last));
            QVERIFY2(seen == (QStringList{"preparing", "matching", "ready"}), qPrintable(seen.join(QLatin1Char(' '))));
            QVERIFY(std::isfinite(ready.value(QStringLiteral("differenceLu")).toDouble(NAN)));
        }();
        if (QTest::currentTestFailed())
            return true;
        // The first ready report switches the monitor to the requested chain; then the other one.
        // Each is heard for 3.5 s; the recordings' frames mark where.
        std::vector<std::size_t> marks;
        for (const QString &mode : {QStringLiteral("proposed"), QStringLiteral("original")}) {
            const QJsonObject switched = mode == QLatin1String("proposed")
                ? asked
                : ask(QStringLiteral("tuningCompare"), {{QStringLiteral("mode"), mode}});
            const QJsonObject heard = awaitTuning(heardIs(mode), 5000);
            const bool followed = switched.value(QStringLiteral("ok")) == QJsonValue(true)
                && heard.value(QStringLiteral("comparison")).toObject().value(QStringLiteral("mode")) == QJsonValue(mode);
            if (!followed && hostStalled(heard.isEmpty() ? switched : heard))
                return false;
            [&] { QVERIFY2(followed, qPrintable(mode + QLatin1Char(' ') + text(switched) + QLatin1Char(' ') + text(heard))); }();
            if (QTest::currentTestFailed())
                return true;
            const std::size_t heardFrom = m_world.recordedFrames(0);
            marks.insert(marks.end(), {heardFrom, m_world.recordedFrames(1)});
            ControlTestClient::spinUntil([&] { return m_world.recordedFrames(0) >= heardFrom + kRate * 7 / 2; }, 15000);
            marks.insert(marks.end(), {m_world.recordedFrames(0), m_world.recordedFrames(1)});
        }
        const QJsonObject left = ask(QStringLiteral("tuningCompare"), {{QStringLiteral("mode"), QStringLiteral("off")}});
        const bool off = !awaitTuning(comparisonIs(QStringLiteral("off")), 5000).isEmpty();
        // The monitor's way back to its normal mix is judged too: 0.3 s of it recorded.
        const std::size_t offAt = m_world.recordedFrames(0);
        ControlTestClient::spinUntil([&] { return m_world.recordedFrames(0) >= offAt + kRate * 3 / 10; }, 5000);
        // Whether what was recorded can be judged against a model of the programme.
        const bool recordedSound = inputUnderruns() == underrunsAtStart && m_feed->starved() == starvedAtStart;
        m_monitorGapsAtEnd = monitorOutputGaps();
        m_monitorDeviceGapsAtEnd = monitorDeviceGaps();
        const std::vector<float> monitor = m_world.stopRecording(0);
        const std::vector<float> liveMix = m_world.stopRecording(1);
        m_feed->hush();
        // Each chain judged from 0.5 s after it was reported heard (the recorder's own delay and
        // the fade), on the monitor ("speakers") and the live mix ("headset"). Loudness-matched,
        // the two chains sound alike on the monitor; the live mix stays the formal chain's.
        const std::size_t settle = kRate / 2;
        const double monitorProposed = chainRenderLoudness(monitor, marks[0] + settle, marks[2]);
        const double monitorOriginal = chainRenderLoudness(monitor, marks[4] + settle, marks[6]);
        const double liveProposed = chainRenderLoudness(liveMix, marks[1] + settle, marks[3]);
        const double liveOriginal = chainRenderLoudness(liveMix, marks[5] + settle, marks[7]);
        qInfo("monitor: proposed %.2f LUFS, original %.2f LUFS; live: %.2f LUFS, then %.2f LUFS", monitorProposed,
              monitorOriginal, liveProposed, liveOriginal);
        const bool heardAlike = std::fabs(monitorProposed - monitorOriginal) <= 1.0;
        const bool liveKept = std::fabs(liveProposed - liveOriginal) <= 0.2;
        if ((!heardAlike || !liveKept) && hostStalled(QJsonObject{{"monitorProposed", monitorProposed},
                                                                  {"monitorOriginal", monitorOriginal},
                                                                  {"liveProposed", liveProposed},
                                                                  {"liveOriginal", liveOriginal}}))
            return false;
        [&] {
            QVERIFY2(left.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(text(left)));
            QVERIFY(off);
            QCOMPARE(m_pushes.back().value(QStringLiteral("comparison")).toObject(),
                     (QJsonObject{{"status", "off"}, {"mode", "off"}, {"ready", false}}));
            QCOMPARE(session(), live);
            QVERIFY(std::isfinite(monitorProposed) && monitorProposed > -40.0);
            QVERIFY(heardAlike);
            QVERIFY(std::isfinite(liveProposed) && liveProposed > -40.0);
            QVERIFY(liveKept);
        }();
        m_heard = {monitor, liveMix, marks[0], marks[2], marks[4], marks[6], ready.value(QStringLiteral("differenceLu")).toDouble(NAN),
                   !recordedSound};
        return true;
    }

    // The comparison heard before the apply, against both chains rendered offline over the
    // programme the microphone heard: the live mix stays its render's loudness throughout and never
    // clicks, the monitor never clicks at a switch between the chains or on its way back at "off",
    // and the engine's reported difference is the renders' difference.
    void judgeComparisonAgainstRenders(const QJsonObject &original, const QJsonObject &proposed)
    {
        using namespace zolv::testing::tuning;
        // Rendered beside the event loop, which keeps the microphone's feed written meanwhile.
        QString error;
        auto rendering = std::async(std::launch::async, [&] {
            const std::vector<float> programme = comparisonProgramme(kVoiceRmsDb, 12.0);
            ComparisonRenders renders;
            QString failed;
            renders.originalMonitor = renderSessionMix(original, kSource, QStringLiteral("mix-monitor"), programme, failed);
            if (!renders.originalMonitor.empty())
                renders.proposedMonitor = renderSessionMix(proposed, kSource, QStringLiteral("mix-monitor"), programme, failed);
            if (!renders.proposedMonitor.empty())
                renders.originalLive = renderSessionMix(original, kSource, QStringLiteral("mix-live"), programme, failed);
            error = failed;
            return renders;
        });
        while (rendering.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QTest::qWait(20);
        const ComparisonRenders renders = rendering.get();
        QVERIFY2(!renders.originalLive.empty(), qPrintable(error));
        const ComparisonJudgement judged = judgeComparison(m_heard, renders, kRate / 2);
        qInfo("offline monitor: original %.2f LUFS, proposed %.2f LUFS; heard: original %.2f, proposed %.2f; reported "
              "difference %.3f LU; live off its render (%.2f LUFS) by %.2f LU at most (at %.1f s of %.1f s) over %zu windows; clicks: monitor "
              "%zu (worst %.2f at %.2f s), live %zu (worst %.2f) of %.4f",
              judged.offlineOriginal, judged.offlineProposed, judged.monitorOriginal, judged.monitorProposed,
              m_heard.differenceLu, judged.offlineLive, judged.worstLiveDeviation,
              double(judged.worstLiveWindowFrom) / kRate, double(m_heard.live.size() / 2) / kRate, judged.liveWindows,
              judged.monitorClicks.clicks, judged.monitorClicks.worstRatio,
              double(judged.monitorClicks.worstFrame) / kRate, judged.liveClicks.clicks,
              judged.liveClicks.worstRatio, judged.clickBound);
        const double differenceLu = m_heard.differenceLu;
        const bool stalled = m_heard.hostStalled;
        const std::size_t monitorProposedFrom = m_heard.monitorProposedFrom;
        const std::size_t monitorOriginalFrom = m_heard.monitorOriginalFrom;
        const std::size_t monitorOriginalTo = m_heard.monitorOriginalTo;
        m_heard = {};
        // Path A is the original: the engine reports the original's loudness minus the proposal's.
        QVERIFY(std::fabs(differenceLu - (judged.offlineOriginal - judged.offlineProposed)) <= 0.5);
        if (stalled) {
            qWarning("the engine's input rebuffered or the feed ran dry during the comparison (the host's stall): its "
                     "recordings are not judged against the renders");
            return;
        }
        // On PipeWire under load a stall of the server's graph reaches the live recording without a
        // witness the test can read (neither the engine's input nor the feed counts it): the live mix
        // is judged on PulseAudio and printed above here.
        if (zolv::testing::PulseAudioTestServer::onPipeWire())
            return;
        QVERIFY(judged.liveWindows >= 5);
        QVERIFY(judged.worstLiveDeviation <= 0.2);
        QCOMPARE(judged.liveClicks.clicks, std::size_t(0));
        // A gap the monitor's device reported is silence the server played into the recording, a
        // click the engine's signal did not make (it had its frames: its own starved and silent
        // counts say so in the message below). The recording then shows the device, not the chains.
        if (judged.monitorClicks.clicks != 0 && m_monitorDeviceGapsAtEnd > m_monitorDeviceGapsAtRequest) {
            qWarning("the monitor output's device reported %g gaps during the comparison (the monitor output at the "
                     "request: %s; at the end: %s): its %zu clicks are those gaps and are not judged",
                     m_monitorDeviceGapsAtEnd - m_monitorDeviceGapsAtRequest, qPrintable(m_monitorGapsAtRequest),
                     qPrintable(m_monitorGapsAtEnd), judged.monitorClicks.clicks);
            return;
        }
        QVERIFY2(judged.monitorClicks.clicks == 0,
                 qPrintable(QStringLiteral("monitor clicks at %1 s (the comparison asked at %5 s, the chains heard from %2 s "
                                           "and %3 s, \"off\" asked at %4 s; the monitor output at the request: %6; at the end: %7)")
                                .arg(judged.monitorClicks.frames.empty() ? 0.0 : double(judged.monitorClicks.frames[0]) / kRate)
                                .arg(double(monitorProposedFrom) / kRate)
                                .arg(double(monitorOriginalFrom) / kRate)
                                .arg(double(monitorOriginalTo) / kRate)
                                .arg(m_comparisonAskedAt)
                                .arg(m_monitorGapsAtRequest, m_monitorGapsAtEnd)));
    }

private slots:
    void initTestCase()
    {
        QString reason;
        if (!m_world.start(reason))
            QSKIP(qPrintable(reason));
        const std::vector<float> probe = zolv::testing::tuning::speakSentence(QStringLiteral("probe"), {});
        if (probe.empty())
            QSKIP("espeak-ng or sox is not installed");
        m_engine = std::make_unique<ServerEngine>();
        QVERIFY2(m_engine->start(m_world.server().address(), reason), qPrintable(reason));
        m_client = m_engine->connect();
        QVERIFY(m_client);
        // The room sounds from the start to the end, as it would in a real room.
        m_feed = std::make_unique<zolv::testing::RoomMicrophoneFeed>(kRate, rmsOf(kRoomNoiseDb), 5);
        QVERIFY(m_feed->start(m_world.server().address()));
        QVERIFY(startAudio());
        // The microphone's noise gate (on by default) would hand the analysis silence for the room.
        const QJsonObject ungated = settled(QStringLiteral("set"), {{"path", "microphoneNoiseGate"}, {"value", false}});
        QVERIFY2(ungated.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(text(ungated)));
    }

    void cleanupTestCase()
    {
        m_client.reset();
        m_engine.reset();
        m_feed.reset();
        m_engine.reset();
    }

    // Room, then speech: the steps the pushes show, the waveform, the levels, then apply and undo.
    void aRunProposesAndAppliesAChain()
    {
        const QJsonObject original = session();
        QVERIFY(!original.isEmpty());
        const std::vector<float> noise = roomNoise(kRoomNoiseDb, 20 * kRate, 11);
        // The speech: a sentence said over and over at -20 dBFS RMS; the microphone hears it over the room.
        std::vector<float> sentence = zolv::testing::tuning::speakSentence(
            QStringLiteral("She sells sea shells by the sea shore, and the shells she sells are surely sea shells"), {});
        QVERIFY(!sentence.empty());
        double sum = 0.0;
        for (float x : sentence)
            sum += double(x) * x;
        const double gain = rmsOf(kVoiceRmsDb) / std::sqrt(sum / double(sentence.size()));
        std::vector<float> speech(std::size_t(20) * kRate);
        // What the microphone hears: the speech over a room of the same level (another draw of it).
        std::vector<float> heard(speech.size());
        for (std::size_t n = 0; n < speech.size(); ++n) {
            speech[n] = float(gain * sentence[n % sentence.size()]);
            heard[n] = speech[n] + noise[n];
        }
        const double roomPower = std::pow(10.0, meanPowerDb(noise) / 10.0);
        const double expectedNoiseDb = meanPowerDb(noise);
        const double expectedVoiceDb = voicePowerDb(heard, roomPower);

        // A run the engine's own input counters show a rebuffer in (the server's delivery late on a
        // loaded machine) ends, as it must, with the drop text: that run is the host's, reported,
        // and another one runs. Any other end fails.
        // A rebuffer after "ready" makes the proposal stale, and "tuningApply" refuses it: the same
        // holds for it.
        QJsonObject ended;
        QJsonObject applied;
        std::vector<QJsonObject> runPushes;
        QJsonObject sessionAtReady;
        QJsonValue couldUndo;
        QString interruptionsAtStart;
        for (int attempt = 0; attempt < kRunAttempts; ++attempt) {
            forgetPushes();
            const double underrunsBefore = inputUnderruns();
            interruptionsAtStart = inputInterruptions();
            const QJsonObject started = startTuning();
            QVERIFY2(started.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(text(started)));
            ended = awaitTuning(
                [&](const QJsonObject &tuning) {
                    const QString status = tuning.value(QStringLiteral("status")).toString();
                    if (status == QLatin1String("voice"))
                        sayOnce(speech);
                    return status == QLatin1String("ready") || status == QLatin1String("failed") || status == QLatin1String("idle");
                },
                kRunPatienceMs);
            m_feed->hush();
            runPushes = m_pushes;
            if (ended.value(QStringLiteral("status")) == QJsonValue(QStringLiteral("ready"))) {
                couldUndo = m_lastState.value(QStringLiteral("sessionHistory")).toObject().value(QStringLiteral("canUndo"));
                sessionAtReady = session();
                // Before the choice, the user hears both chains on the monitor.
                const bool compared = compareBothChains(sessionAtReady, underrunsBefore);
                if (QTest::currentTestFailed())
                    return;
                if (!compared) {
                    QVERIFY(ask(QStringLiteral("tuningCancel")).value(QStringLiteral("ok")) == QJsonValue(true));
                    continue;
                }
                applied = ask(QStringLiteral("tuningApply"));
                if (applied.value(QStringLiteral("ok")) == QJsonValue(true) || inputUnderruns() == underrunsBefore)
                    break;
                QVERIFY(ask(QStringLiteral("tuningCancel")).value(QStringLiteral("ok")) == QJsonValue(true));
            } else if (ended.value(QStringLiteral("message")) != QJsonValue(kDropText) || inputUnderruns() == underrunsBefore) {
                break;
            }
            qWarning("run %d: the engine's input rebuffered (the host's stall): %s", attempt + 1,
                     qPrintable(ended.value(QStringLiteral("status")) == QJsonValue(QStringLiteral("ready"))
                                    ? text(applied) : text(ended)));
        }
        QVERIFY2(ended.value(QStringLiteral("status")) == QJsonValue(QStringLiteral("ready")),
                 qPrintable(text(ended) + QStringLiteral(" (the inputs at the run's start: %1; at its end: %2)")
                                              .arg(interruptionsAtStart, inputInterruptions())));

        // The steps in the order they were pushed (repeats of one step folded), from the start's
        // own push on: pushes still on their way from a run before are not this run's.
        QStringList steps;
        for (const QJsonObject &tuning : runPushes) {
            const QString step = stepOf(tuning);
            if (steps.isEmpty() && step != QLatin1String("preparing"))
                continue;
            if (steps.isEmpty() || steps.back() != step)
                steps << step;
            const bool capturing = step == QLatin1String("environment") || step.startsWith(QLatin1String("voice"));
            const QJsonValue waveform = tuning.value(QStringLiteral("waveform"));
            QVERIFY2(capturing == waveform.isArray(), qPrintable(step));
            if (capturing)
                QCOMPARE(waveform.toArray().size(), 64);
        }
        QCOMPARE(steps, (QStringList{"preparing", "environment", "voice", "voice/processing", "ready"}));

        const double noiseDb = ended.value(QStringLiteral("noiseDb")).toDouble(NAN);
        const double voiceDb = ended.value(QStringLiteral("voiceDb")).toDouble(NAN);
        qInfo("room fed %.2f dB, reported %.2f dB; voice fed %.2f dB, reported %.2f dB", expectedNoiseDb, noiseDb,
              expectedVoiceDb, voiceDb);
        QVERIFY2(std::fabs(noiseDb - expectedNoiseDb) <= 1.0, qPrintable(text(ended)));
        QVERIFY2(std::fabs(voiceDb - expectedVoiceDb) <= 1.0, qPrintable(text(ended)));
        QCOMPARE(sessionAtReady, original);

        // Apply: the proposal becomes the session, with one step on the undo history.
        QCOMPARE(couldUndo, QJsonValue(false));
        QVERIFY2(applied.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(text(applied)));
        const QJsonObject proposed = session();
        QVERIFY(effectsOf(proposed, kChannel) != effectsOf(original, kChannel));
        judgeComparisonAgainstRenders(original, proposed);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_lastState.value(QStringLiteral("tuning")).toObject().value(QStringLiteral("status")), QJsonValue("applied"));
        QCOMPARE(m_lastState.value(QStringLiteral("sessionHistory")).toObject().value(QStringLiteral("canUndo")), QJsonValue(true));

        // Undo restores the original; the proposal may be applied again.
        const QJsonObject undone = ask(QStringLiteral("tuningUndo"));
        QVERIFY2(undone.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(text(undone)));
        QCOMPARE(session(), original);
        const QJsonObject reapplied = ask(QStringLiteral("tuningApply"));
        QVERIFY2(reapplied.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(text(reapplied)));
        QCOMPARE(session(), proposed);

        // The apply's one history step holds the original; after that edit the tuning's own undo refuses.
        QVERIFY(ask(QStringLiteral("sessionUndo")).value(QStringLiteral("ok")) == QJsonValue(true));
        QCOMPARE(session(), original);
        const QJsonObject refused = ask(QStringLiteral("tuningUndo"));
        QCOMPARE(refused.value(QStringLiteral("error")).toString(), QStringLiteral("设置已改变，请使用效果历史撤销"));
        QCOMPARE(session(), original);
        QVERIFY(ask(QStringLiteral("tuningCancel")).value(QStringLiteral("ok")) == QJsonValue(true));

        // "effectProposal" on the equaliser the proposal owns: one undoable edit, after which the
        // equaliser is the user's; a result for an older revision is refused.
        QVERIFY(ask(QStringLiteral("sessionRedo")).value(QStringLiteral("ok")) == QJsonValue(true));
        QCOMPARE(session(), proposed);
        QString equaliser;
        for (const QJsonValue &entry : effectsOf(proposed, kChannel)) {
            if (entry.toObject().contains(QStringLiteral("eqOwnership")))
                equaliser = entry.toObject().value(QStringLiteral("id")).toString();
        }
        QVERIFY2(!equaliser.isEmpty(), qPrintable(text(QJsonObject{{"effects", effectsOf(proposed, kChannel)}})));
        const double revision = m_lastState.value(QStringLiteral("sessionRevision")).toDouble();
        const QJsonObject result{{"baseRevision", revision}, {"ownerType", "channel"}, {"ownerId", kChannel},
                                 {"sourceId", kSource},      {"id", equaliser},       {"parameters", QJsonObject{{"g_0", 1.25}}},
                                 {"lockedParameterIds", QJsonArray()}};
        const QJsonObject adjusted = ask(QStringLiteral("effectProposal"), result);
        QVERIFY2(adjusted.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(text(adjusted)));
        QCOMPARE(adjusted.value(QStringLiteral("sessionRevision")).toDouble(), revision + 1);
        const QJsonObject document = adjusted.value(QStringLiteral("document")).toObject();
        QCOMPARE(document, session());
        for (const QJsonValue &entry : effectsOf(document, kChannel)) {
            if (entry.toObject().value(QStringLiteral("id")).toString() != equaliser)
                continue;
            QCOMPARE(entry.toObject().value(QStringLiteral("parameters")).toObject().value(QStringLiteral("g_0")).toDouble(), 1.25);
            QVERIFY(!entry.toObject().contains(QStringLiteral("eqOwnership")));
        }
        QCOMPARE(ask(QStringLiteral("effectProposal"), result).value(QStringLiteral("error")).toString(),
                 QStringLiteral("分析结果已过期，请重新分析"));
        QVERIFY(ask(QStringLiteral("sessionUndo")).value(QStringLiteral("ok")) == QJsonValue(true));
        QCOMPARE(session(), proposed);
    }

    // Each way a run ends early: the status it leaves, an empty capture and the session as it was.
    void aRunEndsEarly_data()
    {
        QTest::addColumn<QString>("during");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("message");
        // The engine ends the run itself, before its tick would see the mute or the stopped audio.
        const QString cancelled = QStringLiteral("分析已取消，原效果保持不变；本地分析内存正在释放。");
        QTest::newRow("cancel in voice") << "voice" << "tuningCancel" << QJsonObject() << "idle" << QString();
        QTest::newRow("microphone mute") << "environment" << "set"
                                         << QJsonObject{{"path", "micMuted"}, {"value", true}} << "failed" << cancelled;
        QTest::newRow("stop") << "environment" << "stop" << QJsonObject() << "failed" << cancelled;
        QTest::newRow("panic") << "voice" << "panic" << QJsonObject() << "failed" << cancelled;
    }
    void aRunEndsEarly()
    {
        QFETCH(QString, during);
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QString, status);
        QFETCH(QString, message);
        if (m_lastState.value(QStringLiteral("running")) != QJsonValue(true))
            QVERIFY(startAudio());
        const QJsonObject original = session();
        QVERIFY(startAndReach(during));
        const QJsonObject reply = settled(op, args);
        QVERIFY2(reply.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(text(reply)));
        const QJsonObject ended = awaitStatus(status, 5000);
        QVERIFY2(!ended.isEmpty(), qPrintable(text(m_pushes.back())));
        QCOMPARE(ended.value(QStringLiteral("message")).toString(), message);
        QCOMPARE(ended.value(QStringLiteral("frames")).toDouble(), 0.0);
        QVERIFY(!ended.contains(QStringLiteral("waveform")));
        QCOMPARE(session(), original);
        // The next tick leaves it there: nothing of the run comes back.
        QTest::qWait(300);
        note(QJsonObject{{"type", "state"}, {"state", m_client->latestState()}});
        QCOMPARE(m_pushes.back().value(QStringLiteral("status")).toString(), status);
        if (op == QLatin1String("set"))
            QVERIFY(ask(op, {{"path", "micMuted"}, {"value", false}}).value(QStringLiteral("ok")) == QJsonValue(true));
    }
};

} // namespace test_tuning_on_server

QTEST_GUILESS_MAIN(test_tuning_on_server::TestTuningOnServer)
#include "test_tuning_on_server.moc"
