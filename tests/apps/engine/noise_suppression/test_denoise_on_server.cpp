// Noise suppression heard on a private sound server: the ZolvEngine executable over its control
// socket, a microphone fed with generated speech in white or pink noise at 10 dB SNR, and the
// "denoise" and "oss.denoise" effects added to the microphone's channel with "sessionEdit".
// What the live mix plays (the headset's monitor) is measured in the pauses and the words and
// judged against the offline denoise processor run on what the microphone delivered (recorded from
// the server beside it), the independent model of the chain; the headphone monitor keeps its
// low-latency variant without the denoise; the state names the stage and its latency; Smart
// Voice's denoise path, which has no model to run, refuses with the reason.
// The server world is a parameter of the fixture (PulseTestWorld today).

#include "apps/engine/control/control_test_client.h"
#include "core/audio/denoise/denoise_processor.h"
#include "core/session/effects/effect_record.h"
#include "fixtures/noisy_speech.h"
#include "fixtures/pipewire_test_server.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/session_document_edits.h"
#include "fixtures/test_services.h"
#include "signal_alignment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTest>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace test_denoise_on_server {

using fixture::ServerEngine;
using zolv::testing::NoisySpeech;
using zolv::testing::PulseTestWorld;
using namespace zolv::testing::alignment;

namespace {

constexpr int kRate = PulseTestWorld::kRate;
// The speech at -18 dBFS RMS, so that the output stage's protection never touches the words.
constexpr float kFeedScale = 0.5f;
constexpr int kFeedCycles = 48;
// After an edit, counted in the frames the recorders hold: the edit's reply comes once the running
// graph has it (a live parameter command the audio thread acknowledged, or the rebuilt graph
// applied), so what is left is audio: the stage's latency, the denoiser's warm-up and the library's
// adaptation. Every row matched its model to within a few hundredths of a dB after 300 ms on two
// processors; this is two and a half times that.
constexpr int kSettleMs = 750;
// Changes further down than this are silence on both sides (the headset plays 16-bit samples).
constexpr double kSilenceFloorDb = -40.0;
// Recorded beyond one full cycle: the longest stretch measured (a word, 0.66 s), whose occurrence may
// straddle the cycle's end, and in the monitor the path's delay beyond it (about 0.1 s: the two
// recorders start within a few milliseconds of each other, each returning once it delivers). The
// delay search reaches 1 s into the monitor: a cycle and a twentieth of a second of the microphone's
// envelope still fit in it.
constexpr int kRecordMarginMs = 1050;

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Pink noise (Paul Kellet's refined filter over white Gaussian noise) at the RMS of `white`.
std::vector<float> pinkLike(const std::vector<float> &white)
{
    std::vector<float> pink(white.size());
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    double whitePower = 0.0, pinkPower = 0.0;
    for (std::size_t n = 0; n < white.size(); ++n) {
        const double w = white[n];
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        const double y = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        pink[n] = float(y);
        whitePower += w * w;
        pinkPower += y * y;
    }
    const float scale = float(std::sqrt(whitePower / std::max(pinkPower, 1e-30)));
    for (float &x : pink)
        x *= scale;
    return pink;
}

// One period of the microphone's signal: three words, each followed by a pause of 0.8 s.
struct Cycle {
    NoisySpeech speech;
    std::vector<float> mixture; // speech + the chosen noise, scaled by kFeedScale
    std::vector<float> clean;   // the speech alone, scaled the same
};

const Cycle &cycleOf(bool pink)
{
    static std::map<bool, Cycle> made;
    auto found = made.find(pink);
    if (found != made.end())
        return found->second;
    Cycle cycle;
    cycle.speech = zolv::testing::makeNoisySpeech(kRate, 3, 10.0, 7, 0.8);
    const std::vector<float> noise = pink ? pinkLike(cycle.speech.noise) : cycle.speech.noise;
    cycle.mixture.resize(noise.size());
    cycle.clean.resize(noise.size());
    for (std::size_t n = 0; n < noise.size(); ++n) {
        cycle.clean[n] = kFeedScale * cycle.speech.speech[n];
        cycle.mixture[n] = kFeedScale * (cycle.speech.speech[n] + noise[n]);
    }
    return made.emplace(pink, std::move(cycle)).first->second;
}

std::vector<float> feedOf(const Cycle &cycle)
{
    std::vector<float> feed;
    feed.reserve(2 * cycle.mixture.size() * kFeedCycles);
    for (int c = 0; c < kFeedCycles; ++c)
        for (float x : cycle.mixture) {
            feed.push_back(x);
            feed.push_back(x);
        }
    return feed;
}

std::vector<float> leftOf(const std::vector<float> &stereo)
{
    std::vector<float> left(stereo.size() / 2);
    for (std::size_t n = 0; n < left.size(); ++n)
        left[n] = stereo[2 * n];
    return left;
}

// One row of the table: what the effect is set to.
struct Setting {
    QString type;
    int mode = 0;
    double strength = 1.0;
    bool defaults = false; // the effect's own defaults (denoise: strength 0.35, mode 1, both preserves)
};

QJsonObject parametersOf(const Setting &setting)
{
    if (setting.type == QLatin1String("oss.denoise"))
        return {{"strength", setting.strength}, {"residualAttenuationDb", 0}};
    if (setting.defaults)
        return {{"strength", 0.35}, {"mode", 1}, {"preserveNatural", true}, {"preserveHigh", true}};
    return {{"strength", setting.strength}, {"mode", setting.mode}, {"preserveNatural", false}, {"preserveHigh", false}};
}

zolv::session::DenoiseSettings modelSettingsOf(const Setting &setting)
{
    zolv::session::DenoiseSettings settings;
    const QJsonObject parameters = parametersOf(setting);
    settings.strength = float(parameters.value("strength").toDouble());
    settings.mode = parameters.value("mode").toInt(0);
    settings.preserveNatural = parameters.value("preserveNatural").toBool(false);
    settings.preserveHigh = parameters.value("preserveHigh").toBool(false);
    settings.residualAttenuationDb = 0.0f;
    return settings;
}

// Level changes against the dry input, in dB, one per pause and per word of every cycle measured.
struct Changes {
    std::vector<double> pauses;
    std::vector<double> words;
    std::vector<double> wordsAgainstSpeech; // the output's words against the clean speech

    // No change anywhere (a path that passes the signal as it is).
    static Changes none(const NoisySpeech &speech)
    {
        return {std::vector<double>(speech.pauseStretches.size(), 0.0), std::vector<double>(speech.speechStretches.size(), 0.0), {}};
    }
};

// The largest difference of two series stretch by stretch; infinite when one misses a stretch.
double worstDifference(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.size() != b.size())
        return std::numeric_limits<double>::infinity();
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::isfinite(a[i] - b[i]) ? std::fabs(a[i] - b[i]) : std::numeric_limits<double>::infinity());
    return worst;
}

double mean(const std::vector<double> &values)
{
    double sum = 0.0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0.0 : sum / double(values.size());
}

// The first value under `key` anywhere in a state (for the report: the engine's block size).
QJsonValue firstUnder(const QJsonValue &value, const QString &key)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        if (object.contains(key))
            return object.value(key);
        for (const QJsonValue &member : object)
            if (const QJsonValue found = firstUnder(member, key); !found.isUndefined())
                return found;
    } else if (value.isArray()) {
        for (const QJsonValue &element : value.toArray())
            if (const QJsonValue found = firstUnder(element, key); !found.isUndefined())
                return found;
    }
    return QJsonValue(QJsonValue::Undefined);
}

QString listed(const std::vector<double> &values)
{
    QStringList parts;
    for (double v : values)
        parts << QString::number(v, 'f', 2);
    return parts.join(QLatin1Char(' '));
}

} // namespace

class TestDenoiseOnServer : public QObject {
    Q_OBJECT

    PulseTestWorld m_world;
    ServerEngine m_engine;
    std::unique_ptr<ControlTestClient> m_client;
    int m_feeding = -1; // 0 white, 1 pink
    QString m_effectType;
    QString m_effectId;
    // The path from the microphone to the live mix's output without an effect, by noise.
    std::map<bool, Changes> m_dryPath;
    // The pause changes of every row, by effect, mode and noise, then strength.
    std::map<QString, std::map<double, double>> m_pauseChanges;

    QJsonObject ask(const QString &op, const QJsonObject &args = {})
    {
        return m_client->request(m_engine.nextId++, op, args);
    }

    QJsonObject edit(const QJsonObject &request)
    {
        QJsonObject args = request;
        args.insert("ownerType", "channel");
        args.insert("ownerId", "channel-mic");
        return ask("sessionEdit", args);
    }

    // A whole document committed, asked again while a start has not settled yet.
    QJsonObject commit(const QJsonObject &document)
    {
        QJsonObject committed;
        ControlTestClient::spinUntil(
            [&] {
                committed = ask("sessionCommit", {{"schemaVersion", 5}, {"document", document}});
                return committed.value("code") != QJsonValue("lifecycle_busy");
            },
            20000);
        return committed;
    }

    // The latest state the engine pushed that satisfies `wanted`.
    QJsonObject stateWhere(const std::function<bool(const QJsonObject &)> &wanted, int patienceMs = 10000)
    {
        return ServerEngine::awaitState(*m_client, wanted, patienceMs);
    }

    // Feeds the microphone with the white or the pink cycle; on a change of feed, measures the path
    // from the microphone to the live mix's output without an effect.
    QString feed(bool pink)
    {
        if (m_feeding == int(pink))
            return {};
        m_world.stopFeeding();
        m_feeding = int(pink);
        if (!m_world.startFeeding(QStringLiteral("micfeed"), feedOf(cycleOf(pink)), 100))
            return QStringLiteral("the microphone is not fed");
        // PulseAudio's null sink renders up to two seconds at a time while nothing plays on it and
        // takes the feed's latency only at the end of that block: until then the microphone (its
        // monitor, remapped) delivers in bursts, which the engine queues, and a dry path recorded
        // then reads the live mix a second behind the microphone, its delay still moving. A suspend
        // and resume starts the sink over at the feed's latency at once. (PipeWire's null sinks
        // follow the graph's clock; there a suspend would silence the sink's monitor for good.)
        if (!zolv::testing::testsRunOnPipeWire()) {
            m_world.server().pactl({QStringLiteral("suspend-sink"), QStringLiteral("micfeed"), QStringLiteral("1")});
            m_world.server().pactl({QStringLiteral("suspend-sink"), QStringLiteral("micfeed"), QStringLiteral("0")});
        }
        if (m_dryPath.count(pink))
            return {};
        if (!m_effectId.isEmpty()) {
            const QJsonObject removed = edit({{"action", "effect.remove"}, {"id", m_effectId}});
            if (!removed.value("ok").toBool())
                return QStringLiteral("removal refused: ") + text(removed);
            m_effectId.clear();
            m_effectType.clear();
        }
        const Cycle &cycle = cycleOf(pink);
        const Recording dry = record(QStringLiteral("headset.monitor"), cycle.mixture.size(), kSettleMs, true);
        if (dry.microphone.size() < cycle.mixture.size() + kRate / 2 || dry.output.size() < cycle.mixture.size() + kRate / 2)
            return QStringLiteral("no recording of the dry path");
        const std::size_t phase = cyclePhase(cycle.mixture, dry.microphone);
        const std::size_t delay = envelopeDelay(dry.microphone, dry.output, std::size_t(kRate));
        const Changes changes = changesOf(cycle, dry.microphone, phase, dry.output, delay, 0.0);
        qInfo("dry path (%s): pauses %s dB, words %s dB", pink ? "pink" : "white", qPrintable(listed(changes.pauses)),
              qPrintable(listed(changes.words)));
        m_dryPath[pink] = changes;
        return {};
    }

    // The microphone and a sink's monitor recorded together, left channels.
    struct Recording {
        std::vector<float> microphone;
        std::vector<float> output;
    };
    // Recorded from `settleMs` after the recorders started on: what they hold of the settle is
    // dropped, so that their own start is part of it and it counts in frames of audio, and they stop
    // once each holds a cycle and kRecordMarginMs beyond it.
    // With `clean`, a recording during which the engine counted a dropout of the host's is made
    // again (twice at most, the settle then over): the dry path and the rows that must match it within
    // 0.1 dB judge the path, not a stall that cut a few milliseconds out of a pause.
    Recording record(const QString &sinkMonitor, std::size_t cycleFrames, int settleMs, bool clean = false)
    {
        Recording recording;
        std::size_t settleFrames = std::size_t(settleMs) * kRate / 1000;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const bool both = m_world.startRecordingDelivering(sinkMonitor, 0)
                && m_world.startRecordingDelivering(QStringLiteral("microphone"), 1);
            // The recorders write as they go; a server that stops delivering ends a wait at twice its
            // length, and the caller's checks of the lengths then fail.
            const auto recordUntil = [&](std::size_t frames) {
                ControlTestClient::spinUntil(
                    [&] { return !both || (m_world.recordedFrames(0) >= frames && m_world.recordedFrames(1) >= frames); },
                    int(2 * frames * 1000 / kRate) + 1000);
            };
            recordUntil(settleFrames);
            const double before = clean ? disturbances() : 0.0;
            recordUntil(settleFrames + cycleFrames + std::size_t(kRecordMarginMs) * kRate / 1000);
            const std::vector<float> output = m_world.stopRecording(0);
            const std::vector<float> microphone = m_world.stopRecording(1);
            if (!both)
                return {};
            const auto kept = [settleFrames](const std::vector<float> &stereo) {
                const std::vector<float> left = leftOf(stereo);
                return std::vector<float>(left.begin() + std::ptrdiff_t(std::min(settleFrames, left.size())), left.end());
            };
            recording.output = kept(output);
            recording.microphone = kept(microphone);
            settleFrames = 0;
            const double after = clean ? disturbances() : 0.0;
            if (after == before)
                break;
            qWarning("recording %d: the engine counted %.0f frames or rebuffers of dropouts; recorded again", attempt + 1,
                     after - before);
        }
        return recording;
    }

    // What the engine has counted of its inputs' and outputs' dropouts so far: frames lacked or
    // dropped, rebuffers, discontinuities. Read from the newest state it pushed: the pushes that
    // queued while the test recorded (a dozen a second) are read to their end, since the first of
    // them is as old as the recording; without one queued, the next is waited for.
    double disturbances()
    {
        QJsonObject newest;
        QLocalSocket &socket = m_client->socket();
        do {
            QCoreApplication::processEvents();
            while (socket.canReadLine()) {
                const QJsonObject message = QJsonDocument::fromJson(socket.readLine()).object();
                if (message.value("type") == QLatin1String("state"))
                    newest = message.value("state").toObject();
            }
        } while (socket.waitForReadyRead(0) && socket.canReadLine());
        if (newest.isEmpty())
            newest = stateWhere([](const QJsonObject &) { return true; }, 2000);
        const QJsonObject io = newest.value("audioIo").toObject();
        double sum = 0.0;
        for (const QJsonValue &input : io.value("inputs").toArray())
            for (const char *key : {"underrunFrames", "backlogDroppedFrames", "rebufferCount", "discontinuities"})
                sum += input.toObject().value(QLatin1StringView(key)).toDouble();
        for (const QJsonValue &output : io.value("outputs").toArray())
            for (const char *key : {"outputUnderrunFrames", "backlogDroppedFrames", "starvedFrames", "rebufferCount"})
                sum += output.toObject().value(QLatin1StringView(key)).toDouble();
        return sum;
    }

    // Makes the channel carry one effect of `type` (replacing another), with `parameters`; with
    // `bypassedFirst` a new one, added bypassed and then switched on.
    QString placeEffect(const QString &type, const QJsonObject &parameters, bool bypassedFirst = false)
    {
        if (m_effectType != type || bypassedFirst) {
            if (!m_effectId.isEmpty()) {
                const QJsonObject removed = edit({{"action", "effect.remove"}, {"id", m_effectId}});
                if (!removed.value("ok").toBool())
                    return QStringLiteral("removal refused: ") + text(removed);
            }
            m_effectId.clear();
            m_effectType.clear();
            const QJsonObject added = edit({{"action", "effect.add"},
                                            {"item", QJsonObject{{"type", type}, {"enabled", !bypassedFirst}, {"parameters", parameters}}}});
            if (!added.value("ok").toBool())
                return QStringLiteral("addition refused: ") + text(added);
            for (const QJsonValue &channel : added.value("document").toObject().value("channels").toArray())
                if (channel.toObject().value("id") == QLatin1String("channel-mic"))
                    for (const QJsonValue &effect : channel.toObject().value("effects").toArray())
                        if (effect.toObject().value("type") == type)
                            m_effectId = effect.toObject().value("id").toString();
            m_effectType = type;
            if (m_effectId.isEmpty())
                return QStringLiteral("the added effect is not in the document");
            if (!bypassedFirst)
                return {};
            const QJsonObject enabled = edit({{"action", "effect.update"}, {"id", m_effectId}, {"patch", QJsonObject{{"enabled", true}}}});
            return enabled.value("ok").toBool() ? QString() : QStringLiteral("switching on refused: ") + text(enabled);
        }
        const QJsonObject updated = edit({{"action", "effect.update"}, {"id", m_effectId}, {"patch", QJsonObject{{"parameters", parameters}}}});
        return updated.value("ok").toBool() ? QString() : QStringLiteral("update refused: ") + text(updated);
    }

    // Per pause and word of the cycle (in its order), the level change from the input to `output`,
    // where output[n + delay] answers input[n], less `gainDb`; averaged over the occurrences the
    // recordings hold (NaN for one they miss).
    static Changes changesOf(const Cycle &cycle, const std::vector<float> &input, std::size_t phase,
                             const std::vector<float> &output, std::size_t delay, double gainDb)
    {
        Changes changes;
        const std::size_t period = cycle.mixture.size();
        const auto visit = [&](const std::vector<std::array<std::size_t, 2>> &stretches, bool words) {
            for (const auto &stretch : stretches) {
                const std::size_t length = stretch[1] - stretch[0];
                double change = 0.0, againstSpeech = 0.0;
                int occurrences = 0;
                // The stretch's occurrences in the recording: cycle position p sits at p - phase.
                for (std::size_t start = (stretch[0] + period - phase) % period;
                     start + length + delay <= output.size() && start + length <= input.size(); start += period) {
                    const std::array<std::size_t, 2> at{start, start + length};
                    const double in = levelDb(input, at, 0);
                    const double out = levelDb(output, at, delay) - gainDb;
                    change += out - in;
                    // The clean speech at the input's scale.
                    againstSpeech += out - (levelDb(cycle.clean, stretch, 0) + in - levelDb(cycle.mixture, stretch, 0));
                    ++occurrences;
                }
                const double none = std::numeric_limits<double>::quiet_NaN();
                (words ? changes.words : changes.pauses).push_back(occurrences ? change / occurrences : none);
                if (words)
                    changes.wordsAgainstSpeech.push_back(occurrences ? againstSpeech / occurrences : none);
            }
        };
        visit(cycle.speech.pauseStretches, false);
        visit(cycle.speech.speechStretches, true);
        return changes;
    }

    // The changes less those of the path without the effect, stretch by stretch, with the pauses
    // no lower than the silence floor.
    static Changes withoutPath(Changes changes, const Changes &path)
    {
        for (std::size_t i = 0; i < changes.pauses.size(); ++i)
            changes.pauses[i] = std::max(changes.pauses[i] - path.pauses[i], kSilenceFloorDb);
        for (std::size_t i = 0; i < changes.words.size(); ++i) {
            changes.words[i] -= path.words[i];
            changes.wordsAgainstSpeech[i] -= path.words[i];
        }
        return changes;
    }

    // The model: the offline processor over what the microphone delivered, after one period of the
    // same (periodic) signal as a run-in, so that it has settled as the engine's has. Element n
    // answers microphone[n]; empty when the processor cannot be made.
    static std::vector<float> modelRun(const zolv::session::DenoiseSettings &settings, const std::vector<float> &microphone,
                                       std::size_t period)
    {
        std::vector<float> input(microphone.begin(), microphone.begin() + std::ptrdiff_t(period));
        input.insert(input.end(), microphone.begin(), microphone.end());
        auto model = zolv::audio::DenoiseProcessor::create(settings, kRate);
        if (!model)
            return {};
        const auto latency = std::size_t(model->processingLatencyFrames());
        std::vector<float> output(input.size());
        for (std::size_t n = 0; n < input.size(); ++n) {
            float left = input[n], right = left;
            model->processFrame(left, right);
            output[n] = left;
        }
        return std::vector<float>(output.begin() + std::ptrdiff_t(period + latency), output.end());
    }

private slots:
    void initTestCase();
    void theLiveMixIsDenoisedAsTheModelIs_data();
    void theLiveMixIsDenoisedAsTheModelIs();
    void strengthScalesTheSuppressionInStep();
    void theStateNamesTheRunningStageAndItsLatency();
    void theHeadphoneMonitorKeepsItsLowLatencyVariant();
    void smartVoiceDenoiseRefusesWithItsReason();
    void theVoicePanelsDenoiseDoesWhatTheEffectDoes();
    void cleanupTestCase();
};

void TestDenoiseOnServer::initTestCase()
{
    QString reason;
    if (!m_world.start(reason))
        ZOLV_SKIP_WITHOUT_SERVICE(reason);
    QVERIFY2(m_engine.start(m_world.server().address(), reason), qPrintable(reason));
    m_client = m_engine.connect();
    QVERIFY(m_client);
    const QJsonObject started = m_engine.startAudio(*m_client);
    QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
    // The microphone's sends without their voice chains (level-dependent dynamics), so that the
    // denoise effect is the chain's one processing stage.
    QJsonObject document = ask("sessionSnapshot").value("document").toObject();
    for (const char *send : {"send-mic-monitor", "send-mic-live"})
        fixture::editEntry(document, "sends", send, [](QJsonObject &entry) { entry.insert("effects", QJsonArray{}); });
    const QJsonObject committed = commit(document);
    QVERIFY2(committed.value("ok").toBool(), qPrintable(text(committed)));
    const QString fed = feed(false);
    QVERIFY2(fed.isEmpty(), qPrintable(fed));
}

void TestDenoiseOnServer::theLiveMixIsDenoisedAsTheModelIs_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("mode");
    QTest::addColumn<double>("strength");
    QTest::addColumn<bool>("defaults");
    QTest::addColumn<bool>("pink");
    QTest::addColumn<bool>("bypassedFirst"); // added bypassed, then switched on
    // Ordered by noise, then effect, so that the feed and the effect change as seldom as possible.
    // On PipeWire only the transport differs: each effect at both ends of its strength, in white
    // noise.
    const bool ends = zolv::testing::testsRunOnPipeWire();
    const std::vector<bool> noises = ends ? std::vector<bool>{false} : std::vector<bool>{false, true};
    const std::vector<double> strengths = ends ? std::vector<double>{0.0, 1.0} : std::vector<double>{0.0, 0.5, 1.0};
    for (const bool pink : noises) {
        const char *noise = pink ? "pink" : "white";
        for (const double strength : strengths)
            QTest::addRow("denoise mode 0, strength %.1f, %s", strength, noise) << "denoise" << 0 << strength << false << pink << false;
        if (!ends && !pink)
            QTest::addRow("denoise mode 0, strength 1.0, %s, added bypassed then switched on", noise)
                << "denoise" << 0 << 1.0 << false << pink << true;
        for (const double strength : strengths)
            if (strength > 0.0)
                QTest::addRow("denoise mode 1, strength %.1f, %s", strength, noise) << "denoise" << 1 << strength << false << pink << false;
        if (!ends)
            QTest::addRow("denoise defaults, %s", noise) << "denoise" << 1 << 0.35 << true << pink << false;
        for (const double strength : strengths)
            QTest::addRow("oss.denoise, strength %.1f, %s", strength, noise) << "oss.denoise" << 0 << strength << false << pink << false;
    }
}

void TestDenoiseOnServer::theLiveMixIsDenoisedAsTheModelIs()
{
    QFETCH(QString, type);
    QFETCH(int, mode);
    QFETCH(double, strength);
    QFETCH(bool, defaults);
    QFETCH(bool, pink);
    QFETCH(bool, bypassedFirst);
    const Setting setting{type, mode, strength, defaults};
    const Cycle &cycle = cycleOf(pink);
    const std::size_t period = cycle.mixture.size();
    const QString fed = feed(pink);
    QVERIFY2(fed.isEmpty(), qPrintable(fed));

    QVERIFY(m_dryPath.count(pink) == 1);
    const Changes &path = m_dryPath[pink];

    const QString placed = placeEffect(type, parametersOf(setting), bypassedFirst);
    QVERIFY2(placed.isEmpty(), qPrintable(placed));
    const Recording heard = record(QStringLiteral("headset.monitor"), period, kSettleMs, strength == 0.0);
    QVERIFY(heard.microphone.size() > period + kRate / 2 && heard.output.size() > period + kRate / 2);

    const std::vector<float> modelAligned = modelRun(modelSettingsOf(setting), heard.microphone, period);
    QVERIFY(!modelAligned.empty());

    const std::size_t phase = cyclePhase(cycle.mixture, heard.microphone);
    const std::size_t delay = envelopeDelay(modelAligned, heard.output, std::size_t(kRate));
    const Changes modelChanges = withoutPath(changesOf(cycle, heard.microphone, phase, modelAligned, 0, 0.0), Changes::none(cycle.speech));
    QVERIFY(modelChanges.pauses.size() == 4 && modelChanges.words.size() == 3);
    const Changes served = withoutPath(changesOf(cycle, heard.microphone, phase, heard.output, delay, 0.0), path);
    qInfo("delay %zu frames; pauses %s (model %s) dB; words %s (model %s) dB; words to speech %s dB", delay,
          qPrintable(listed(served.pauses)), qPrintable(listed(modelChanges.pauses)), qPrintable(listed(served.words)),
          qPrintable(listed(modelChanges.words)), qPrintable(listed(served.wordsAgainstSpeech)));

    // The engine's stage is the offline processor: within 1 dB in every pause and word.
    const double pauseOff = worstDifference(served.pauses, modelChanges.pauses);
    const double wordOff = worstDifference(served.words, modelChanges.words);
    QVERIFY2(pauseOff <= 1.0, qPrintable(QStringLiteral("pauses %1 dB off the model").arg(pauseOff)));
    QVERIFY2(wordOff <= 1.0, qPrintable(QStringLiteral("words %1 dB off the model").arg(wordOff)));

    if (strength == 0.0) {
        // Nothing removed: the dry signal within 0.1 dB.
        for (double change : served.pauses)
            QVERIFY2(std::fabs(change) <= 0.1, qPrintable(QStringLiteral("pause changed by %1 dB").arg(change)));
        for (double change : served.words)
            QVERIFY2(std::fabs(change) <= 0.1, qPrintable(QStringLiteral("word changed by %1 dB").arg(change)));
    }
    if (strength == 1.0 && mode == 0 && !defaults) {
        // The full strength: the pauses 20 dB down, the words within 3 dB of the clean speech.
        for (double change : served.pauses)
            QVERIFY2(change <= -20.0, qPrintable(QStringLiteral("pause changed by only %1 dB").arg(change)));
        for (double change : served.wordsAgainstSpeech)
            QVERIFY2(std::fabs(change) <= 3.0, qPrintable(QStringLiteral("words %1 dB off the speech").arg(change)));
    }
    if (!defaults && !bypassedFirst)
        m_pauseChanges[QStringLiteral("%1 mode %2 %3").arg(type).arg(mode).arg(pink ? "pink" : "white")][strength] =
            mean(served.pauses);
}

void TestDenoiseOnServer::strengthScalesTheSuppressionInStep()
{
    // Each series of the table removes more in the pauses as its strength rises.
    QVERIFY(!m_pauseChanges.empty());
    for (const auto &[series, byStrength] : m_pauseChanges) {
        double previous = std::numeric_limits<double>::infinity();
        for (const auto &[strength, change] : byStrength) {
            QVERIFY2(change < previous - 1.0,
                     qPrintable(QStringLiteral("%1: %2 dB at strength %3 after %4 dB").arg(series).arg(change).arg(strength).arg(previous)));
            previous = change;
        }
    }
}

void TestDenoiseOnServer::theStateNamesTheRunningStageAndItsLatency()
{
    QVERIFY2(feed(false).isEmpty(), "no feed");
    const QString placed = placeEffect(QStringLiteral("denoise"), parametersOf(Setting{QStringLiteral("denoise"), 0, 1.0}));
    QVERIFY2(placed.isEmpty(), qPrintable(placed));
    // No settle first: the states below are waited for until the stage runs and reduces.
    const QJsonObject inspected = ask("effectInspect", {{"id", m_effectId}});
    QVERIFY2(inspected.value("ok").toBool(), qPrintable(text(inspected)));
    const QString id = m_effectId;
    const auto telemetryOf = [id](const QJsonObject &state) {
        return state.value("effectTelemetry").toObject().value(id).toObject();
    };
    const QJsonObject first = stateWhere([&](const QJsonObject &state) {
        return telemetryOf(state).value("available").toBool() && telemetryOf(state).value("processedFrames").toDouble() > 0;
    });
    QVERIFY2(!first.isEmpty(), "the inspected denoise stage never reported itself running");
    const QJsonObject stage = telemetryOf(first);
    qInfo("telemetry: %s", qPrintable(text(stage).left(600)));
    const double latencyFrames = stage.value("latencyFrames").toDouble();
    QCOMPARE(latencyFrames, double(zolv::audio::kDenoiseLatencyFrames));
    // Its frames count on and its reading shows the noise it removes (the reading covers the stage's
    // statistics since the last report, so it settles once the warm-up has passed).
    const double firstFrames = stage.value("processedFrames").toDouble();
    const QJsonObject later = stateWhere([&](const QJsonObject &state) {
        return telemetryOf(state).value("processedFrames").toDouble() > firstFrames
            && telemetryOf(state).value("reductionDb").toDouble() > 3.0;
    });
    QVERIFY2(!later.isEmpty(), "the stage's frames stand still or it reports no reduction");
    // The stage's latency is in the live mix's processing latency and not in the monitor's.
    const double live = later.value("liveProcessingLatencyMs").toDouble();
    const double monitor = later.value("monitorProcessingLatencyMs").toDouble();
    qInfo("live %.3f ms, monitor %.3f ms, reduction %.1f dB, engine block %d frames", live, monitor,
          telemetryOf(later).value("reductionDb").toDouble(), firstUnder(later, QStringLiteral("periodFrames")).toInt(-1));
    QVERIFY2(std::fabs(live - monitor - latencyFrames * 1000.0 / kRate) < 0.01,
             qPrintable(QStringLiteral("live %1 ms, monitor %2 ms").arg(live).arg(monitor)));
    ask("effectInspect", {{"id", ""}});
}

void TestDenoiseOnServer::theHeadphoneMonitorKeepsItsLowLatencyVariant()
{
    // The microphone's monitor path skips the denoise for its latency: the speakers play the
    // noise as the microphone delivers it while the live mix removes it.
    QVERIFY2(feed(false).isEmpty(), "no feed");
    const Cycle &cycle = cycleOf(false);
    const std::size_t period = cycle.mixture.size();
    QVERIFY(placeEffect(QStringLiteral("denoise"), parametersOf(Setting{QStringLiteral("denoise"), 0, 0.0})).isEmpty());
    const Recording dry = record(QStringLiteral("speakers.monitor"), period, kSettleMs);
    QVERIFY(dry.microphone.size() > period && dry.output.size() > period);
    const Changes path = changesOf(cycle, dry.microphone, cyclePhase(cycle.mixture, dry.microphone), dry.output,
                                   envelopeDelay(dry.microphone, dry.output, std::size_t(kRate)), 0.0);
    QVERIFY(placeEffect(QStringLiteral("denoise"), parametersOf(Setting{QStringLiteral("denoise"), 0, 1.0})).isEmpty());
    const Recording heard = record(QStringLiteral("speakers.monitor"), period, kSettleMs);
    QVERIFY(heard.microphone.size() > period + kRate / 2 && heard.output.size() > period + kRate / 2);
    const Changes changes = withoutPath(changesOf(cycle, heard.microphone, cyclePhase(cycle.mixture, heard.microphone), heard.output,
                                                  envelopeDelay(heard.microphone, heard.output, std::size_t(kRate)), 0.0),
                                        path);
    qInfo("monitor pauses %s dB", qPrintable(listed(changes.pauses)));
    QCOMPARE(changes.pauses.size(), path.pauses.size());
    for (double change : changes.pauses)
        QVERIFY2(std::fabs(change) <= 0.5, qPrintable(QStringLiteral("monitor pause changed by %1 dB").arg(change)));
}

void TestDenoiseOnServer::smartVoiceDenoiseRefusesWithItsReason()
{
    // No production model is shipped: switching the denoise path on is refused with the reason,
    // and the effect keeps running as it was.
    QString placed = placeEffect(QStringLiteral("pro.smartVoice"), {});
    QVERIFY2(placed.isEmpty(), qPrintable(placed));
    const QJsonObject refused =
        edit({{"action", "effect.update"}, {"id", m_effectId}, {"patch", QJsonObject{{"parameters", QJsonObject{{"denoiseEnabled", true}}}}}});
    qInfo("%s", qPrintable(text(refused)));
    QCOMPARE(refused.value("ok"), QJsonValue(false));
    QVERIFY2(refused.value("error").toString().contains(QStringLiteral("no approved production resource")), qPrintable(text(refused)));
    const QJsonObject document = ask("sessionSnapshot").value("document").toObject();
    for (const QJsonValue &channel : document.value("channels").toArray())
        if (channel.toObject().value("id") == QLatin1String("channel-mic"))
            for (const QJsonValue &effect : channel.toObject().value("effects").toArray())
                if (effect.toObject().value("id") == m_effectId)
                    QCOMPARE(effect.toObject().value("parameters").toObject().value("denoiseEnabled"), QJsonValue(false));
    QCOMPARE(stateWhere([](const QJsonObject &) { return true; }).value("running"), QJsonValue(true));
}

void TestDenoiseOnServer::theVoicePanelsDenoiseDoesWhatTheEffectDoes()
{
    // The live bus's voice chain on the microphone's live send, every module off but the one
    // switched: its denoise at full strength against the denoise processor at full strength.
    QVERIFY2(feed(false).isEmpty(), "no feed");
    const Cycle &cycle = cycleOf(false);
    const std::size_t period = cycle.mixture.size();
    QJsonObject document = ask("sessionSnapshot").value("document").toObject();
    fixture::editEntry(document, "channels", "channel-mic", [](QJsonObject &entry) { entry.insert("effects", QJsonArray{}); });
    fixture::editEntry(document, "sends", "send-mic-live", [](QJsonObject &entry) {
        entry.insert("effects", QJsonArray{zolv::session::makeEffectRecord(QStringLiteral("voice-live"), QStringLiteral("voice"))});
    });
    const QJsonObject committed = commit(document);
    QVERIFY2(committed.value("ok").toBool(), qPrintable(text(committed)));
    m_effectId.clear();
    m_effectType.clear();
    const auto patchVoice = [&](bool denoise) {
        return ask("voicePatch", {{"bus", "live"},
                                  {"values", QJsonObject{{"denoise", denoise}, {"denoiseStrength", 1.0}, {"gate", false}, {"eq", false},
                                                         {"compressor", false}, {"deesser", false}, {"reverb", false},
                                                         {"limiter", false}}}});
    };
    QJsonObject patched = patchVoice(false);
    QVERIFY2(patched.value("ok").toBool(), qPrintable(text(patched)));
    const Recording dry = record(QStringLiteral("headset.monitor"), period, kSettleMs);
    QVERIFY(dry.microphone.size() > period + kRate / 2 && dry.output.size() > period + kRate / 2);
    const Changes path = changesOf(cycle, dry.microphone, cyclePhase(cycle.mixture, dry.microphone), dry.output,
                                   envelopeDelay(dry.microphone, dry.output, std::size_t(kRate)), 0.0);

    patched = patchVoice(true);
    QVERIFY2(patched.value("ok").toBool(), qPrintable(text(patched)));
    const Recording heard = record(QStringLiteral("headset.monitor"), period, kSettleMs);
    QVERIFY(heard.microphone.size() > period + kRate / 2 && heard.output.size() > period + kRate / 2);
    const std::vector<float> modelAligned = modelRun(modelSettingsOf(Setting{QStringLiteral("denoise"), 0, 1.0}), heard.microphone, period);
    QVERIFY(!modelAligned.empty());
    const std::size_t phase = cyclePhase(cycle.mixture, heard.microphone);
    const Changes modelChanges = withoutPath(changesOf(cycle, heard.microphone, phase, modelAligned, 0, 0.0), Changes::none(cycle.speech));
    const Changes served = withoutPath(changesOf(cycle, heard.microphone, phase, heard.output,
                                                 envelopeDelay(modelAligned, heard.output, std::size_t(kRate)), 0.0),
                                       path);
    qInfo("voice chain: pauses %s (model %s) dB; words %s (model %s) dB", qPrintable(listed(served.pauses)),
          qPrintable(listed(modelChanges.pauses)), qPrintable(listed(served.words)), qPrintable(listed(modelChanges.words)));
    const double pauseOff = worstDifference(served.pauses, modelChanges.pauses);
    const double wordOff = worstDifference(served.words, modelChanges.words);
    QVERIFY2(pauseOff <= 1.0, qPrintable(QStringLiteral("pauses %1 dB off the model").arg(pauseOff)));
    QVERIFY2(wordOff <= 1.0, qPrintable(QStringLiteral("words %1 dB off the model").arg(wordOff)));
    for (double change : served.pauses)
        QVERIFY2(change <= -20.0, qPrintable(QStringLiteral("pause changed by only %1 dB").arg(change)));
}

void TestDenoiseOnServer::cleanupTestCase()
{
    if (m_client) {
        ask("shutdown");
        m_engine.process.waitForFinished(20000);
    }
}

} // namespace test_denoise_on_server

QTEST_GUILESS_MAIN(test_denoise_on_server::TestDenoiseOnServer)
#include "test_denoise_on_server.moc"
