// The ZolvEngine executable on a private sound server, over its real control socket: a built-in
// +1 dB gain effect on the microphone's channel is switched on and off a hundred times while the
// microphone's steady tone plays on the speakers. What the speakers play, recorded from their
// monitor with the server's own tools, carries both levels and not one click by a detector that
// knows nothing of the engine (a sine's second difference is bounded by its level). And the main
// monitor moved between two mixes fifty times ("previewSelect"), each mix carrying a tone of its
// own: the speakers play each tone in turn, with no click and no gap at the moves.

#include "apps/engine/control/control_test_client.h"
#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "fixtures/audio_io_counts.h"
#include "fixtures/click_detector.h"
#include "fixtures/goertzel.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/session_document_edits.h"
#include "fixtures/test_services.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace test_engine_sound_server_switches {

using fixture::ServerEngine;
using zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr double kToneHz = 1000.0;
constexpr float kToneAmplitude = 0.25f;
constexpr int kSwitches = 100;
constexpr std::size_t kZeroRunFrames = 2; // exact zeros in a row that mark a dropout

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The default session with the microphone heard dry on its sends and a +1 dB gain effect, on,
// on its channel.
QJsonObject gainSession()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    for (const char *send : {"send-mic-monitor", "send-mic-live"})
        fixture::editEntry(document, "sends", send, [](QJsonObject &entry) { entry.insert("effects", QJsonArray{}); });
    QJsonObject gain = zolv::session::makeEffectRecord("gain-mic", "gain");
    gain.insert("parameters", QJsonObject{{"gainDb", 1.0}});
    gain.insert("enabled", true);
    fixture::editEntry(document, "channels", "channel-mic",
                       [&](QJsonObject &channel) { channel.insert("effects", QJsonArray{gain}); });
    return document;
}

QJsonObject gainSwitch(bool enabled)
{
    return QJsonObject{{"action", "effect.update"}, {"id", "gain-mic"},  {"ownerId", "channel-mic"},
                       {"ownerType", "channel"},    {"patch", QJsonObject{{"enabled", enabled}}}};
}

// RMS of the left side over [from, to) frames.
double leftRms(const std::vector<float> &samples, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t n = from; n < to; ++n)
        sum += double(samples[2 * n]) * samples[2 * n];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

// Keeps the speakers' recording of a failed run (interleaved stereo float, 48 kHz) with the clicks'
// frames: where it is, or why not.
QString keepRecording(const std::vector<float> &samples, const std::vector<std::size_t> &clicks)
{
    QTemporaryDir kept(QDir::temp().filePath(QStringLiteral("zolv-switches-XXXXXX")));
    if (!kept.isValid())
        return QStringLiteral("recording not kept");
    kept.setAutoRemove(false);
    QFile raw(kept.filePath(QStringLiteral("speakers.f32")));
    QFile listed(kept.filePath(QStringLiteral("clicks.txt")));
    const auto bytes = qint64(samples.size() * sizeof(float));
    if (!raw.open(QIODevice::WriteOnly) || raw.write(reinterpret_cast<const char *>(samples.data()), bytes) != bytes
        || !listed.open(QIODevice::WriteOnly))
        return QStringLiteral("recording not kept");
    for (const std::size_t frame : clicks)
        listed.write(QByteArray::number(qulonglong(frame)) + '\n');
    return QStringLiteral("recording in ") + kept.path();
}

constexpr double kMonitorToneHz = 440.0;
constexpr double kLiveToneHz = 660.0;
constexpr int kMonitorMoves = 50;
constexpr std::size_t kToneWindowFrames = 480; // 10 ms

// The microphone's feed: 440 Hz on its left channel, 660 Hz on its right.
std::vector<float> twoToneFeed(float amplitude, int frames)
{
    std::vector<float> samples(std::size_t(frames) * 2);
    for (int n = 0; n < frames; ++n) {
        const double t = double(n) / PulseTestWorld::kRate;
        samples[2 * std::size_t(n)] = float(amplitude * std::sin(2.0 * std::numbers::pi * kMonitorToneHz * t));
        samples[2 * std::size_t(n) + 1] = float(amplitude * std::sin(2.0 * std::numbers::pi * kLiveToneHz * t));
    }
    return samples;
}

// The default session with the microphone's send to each of the two mixes through a stereo tool
// that keeps one side of it: the monitor mix plays the feed's left (440 Hz), the live mix its right
// (660 Hz), both on both channels.
QJsonObject twoToneSession()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    for (const auto &[send, mode] : {std::pair{"send-mic-monitor", 2}, std::pair{"send-mic-live", 3}}) {
        QJsonObject side = zolv::session::makeEffectRecord(QStringLiteral("side-") + QLatin1String(send), "stereo");
        side.insert("parameters", QJsonObject{{"mode", mode}, {"swap", false}, {"invertLeft", false}, {"invertRight", false}, {"width", 1.0}, {"outputDb", 0.0}});
        side.insert("enabled", true);
        fixture::editEntry(document, "sends", send, [&](QJsonObject &entry) { entry.insert("effects", QJsonArray{side}); });
    }
    return document;
}

QJsonObject previewOn(const char *mixId)
{
    return QJsonObject{{"endpointId", ""}, {"left", 0}, {"right", 1}, {"mixId", mixId}, {"replace", false}};
}

} // namespace

class TestEngineSoundServerSwitches : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(QFileInfo(kEnginePath).isExecutable()); }

    void gainSwitchedAHundredTimesNeverClicks()
    {
        PulseTestWorld world;
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        QVERIFY(world.startFeeding(QStringLiteral("micfeed"),
                                   zolv::testing::stereoSine(kToneHz, kToneAmplitude, 120 * PulseTestWorld::kRate)));
        ServerEngine engine;
        QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        const QJsonObject started = engine.startAudio(*client);
        QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
        QJsonObject committed;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                committed = client->request(engine.nextId++, "sessionCommit", QJsonObject{{"schemaVersion", 5}, {"document", gainSession()}});
                return committed.value("code") != QJsonValue("lifecycle_busy");
            },
            20000));
        QVERIFY2(committed.value("ok").toBool(), qPrintable(text(committed)));

        // Wait for the tone on the speakers, then record it through the switches.
        QVERIFY(world.startRecording(QStringLiteral("speakers.monitor")));
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                const std::size_t frames = world.recordedFrames();
                return frames > std::size_t(PulseTestWorld::kRate);
            },
            20000));
        QTest::qWait(500);
        const QJsonObject beforeSwitches = client->newestState();
        for (int k = 0; k < kSwitches; ++k) {
            const QJsonObject reply = client->request(engine.nextId++, "sessionEdit", gainSwitch(k % 2 == 1));
            QVERIFY2(reply.value("ok").toBool(), qPrintable(text(reply)));
            // A varying pause, so that the switches meet the tone at many phases.
            QTest::qWait(40 + 7 * (k % 5));
        }
        QTest::qWait(500);
        const std::vector<float> samples = world.stopRecording();
        // What the engine counted through the switches names a click's cause beside them: a gap its
        // device reported, a backlog it cut, a stream it started anew.
        const QString counts = fixture::monitorCountsBetween(beforeSwitches, client->newestState());
        const std::size_t frames = samples.size() / 2;
        QVERIFY(frames > std::size_t(3 * PulseTestWorld::kRate));

        // The tone plays from the first second on, at both levels of the switch. A machine too busy
        // for the sound server leaves dropouts (the server plays silence where the engine's stream
        // ran dry); they are not what this test judges, so a click at a dropout's edge is counted
        // apart.
        const std::size_t from = PulseTestWorld::kRate;
        const std::size_t to = frames - PulseTestWorld::kRate / 10;
        const std::size_t perMs = PulseTestWorld::kRate / 1000;
        std::vector<double> msLevels;
        for (std::size_t at = from; at + perMs <= to; at += perMs)
            msLevels.push_back(leftRms(samples, at, at + perMs));
        QVERIFY(msLevels.size() > 2000);
        const double toneRms = kToneAmplitude / std::sqrt(2.0);
        const auto dropped = [&](double level) { return level < 0.5 * toneRms; };
        std::vector<double> playing;
        for (const double level : msLevels)
            if (!dropped(level))
                playing.push_back(level);
        std::sort(playing.begin(), playing.end());
        QVERIFY2(playing.size() > msLevels.size() * 9 / 10,
                 qPrintable(QStringLiteral("the tone played in %1 of %2 ms").arg(playing.size()).arg(msLevels.size())));
        const double quiet = playing[playing.size() / 20];
        const double loud = playing[playing.size() - 1 - playing.size() / 20];
        const double swingDb = 20.0 * std::log10(loud / quiet);
        QVERIFY2(swingDb > 0.7 && swingDb < 1.5, qPrintable(QStringLiteral("the level swung by %1 dB").arg(swingDb)));

        const zolv::testing::ClickReport report =
            zolv::testing::findClicks(samples, 0, kToneHz, PulseTestWorld::kRate, from, to);
        // A dropout shorter than a millisecond leaves its window loud enough; it shows as a run of
        // exact zeros where the server or the engine filled what the stream lacked (a sine sampled
        // at 48 times its frequency has at most one exact zero in a row). A server held for a
        // millisecond or two may leave no more than two of them, and the tone on at another phase.
        std::vector<std::size_t> zeroRuns;
        for (std::size_t at = from, run = 0; at < to; ++at) {
            run = samples[2 * at] == 0.0f ? run + 1 : 0;
            if (run == kZeroRunFrames)
                zeroRuns.push_back(at);
        }
        const auto atDropout = [&](std::size_t frame) {
            const std::size_t ms = (frame - from) / perMs;
            for (std::size_t m = ms > 20 ? ms - 20 : 0; m < std::min(msLevels.size(), ms + 21); ++m)
                if (dropped(msLevels[m]))
                    return true;
            const auto near = std::lower_bound(zeroRuns.begin(), zeroRuns.end(), frame > 20 * perMs ? frame - 20 * perMs : 0);
            return near != zeroRuns.end() && *near <= frame + 20 * perMs;
        };
        std::size_t switchClicks = 0;
        std::size_t dropoutEdges = 0;
        double firstClick = 0.0;
        for (const std::size_t frame : report.frames) {
            if (atDropout(frame)) {
                ++dropoutEdges;
            } else if (switchClicks++ == 0) {
                firstClick = double(frame) / PulseTestWorld::kRate;
            }
        }
        QVERIFY2(switchClicks == 0, qPrintable(QStringLiteral("%1 clicks in %2 switches (the first at %3 s), %4 more at "
                                                              "dropouts; worst second difference %5 times the bound; %6; %7")
                                                   .arg(switchClicks)
                                                   .arg(kSwitches)
                                                   .arg(firstClick)
                                                   .arg(dropoutEdges)
                                                   .arg(report.worstRatio)
                                                   .arg(counts, switchClicks == 0 ? QString() : keepRecording(samples, report.frames))));
        QCOMPARE(client->request(engine.nextId++, "shutdown", QJsonObject{}).value("ok"), QJsonValue(true));
        QVERIFY(engine.process.state() == QProcess::NotRunning || engine.process.waitForFinished(20000));
    }

    void monitorMovedBetweenTwoMixesFiftyTimes()
    {
        PulseTestWorld world;
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        QVERIFY(world.startFeeding(QStringLiteral("micfeed"), twoToneFeed(kToneAmplitude, 90 * PulseTestWorld::kRate)));
        ServerEngine engine;
        QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        const QJsonObject started = engine.startAudio(*client);
        QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
        QJsonObject committed;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                committed = client->request(engine.nextId++, "sessionCommit",
                                            QJsonObject{{"schemaVersion", 5}, {"document", twoToneSession()}});
                return committed.value("code") != QJsonValue("lifecycle_busy");
            },
            20000));
        QVERIFY2(committed.value("ok").toBool(), qPrintable(text(committed)));
        // Both channels of the microphone (the start binds its first alone).
        const QJsonObject stereo = client->request(
            engine.nextId++, "sourceInputBind",
            QJsonObject{{"sourceId", "source-mic"}, {"endpointId", fixture::sourceId(QStringLiteral("microphone"))},
                        {"left", 0}, {"right", 1}});
        QVERIFY2(stereo.value("ok").toBool(), qPrintable(text(stereo)));

        QVERIFY(world.startRecording(QStringLiteral("speakers.monitor")));
        QVERIFY(ControlTestClient::spinUntil([&] { return world.recordedFrames() > std::size_t(PulseTestWorld::kRate); },
                                             20000));
        QTest::qWait(500);
        const QJsonObject beforeMoves = client->newestState();
        for (int k = 0; k < kMonitorMoves; ++k) {
            const QJsonObject reply =
                client->request(engine.nextId++, "previewSelect", previewOn(k % 2 == 0 ? "mix-live" : "mix-monitor"));
            QVERIFY2(reply.value("ok").toBool(), qPrintable(text(reply)));
            QTest::qWait(150 + 13 * (k % 5)); // the moves meet the tones at many phases
        }
        QTest::qWait(500);
        const std::vector<float> samples = world.stopRecording();
        const QString counts = fixture::monitorCountsBetween(beforeMoves, client->newestState());
        const std::size_t frames = samples.size() / 2;
        QVERIFY(frames > std::size_t(8 * PulseTestWorld::kRate));

        // Which tone each 10 ms of the speakers carries, by a Goertzel filter of each: the one at
        // least 20 dB above the other, or none (a window the move's crossfade spans).
        const std::size_t from = PulseTestWorld::kRate;
        const std::size_t to = frames - PulseTestWorld::kRate / 10;
        std::vector<int> tones;
        std::vector<double> levels;
        for (std::size_t at = from; at + kToneWindowFrames <= to; at += kToneWindowFrames) {
            const std::vector<float> window(samples.begin() + std::ptrdiff_t(2 * at),
                                            samples.begin() + std::ptrdiff_t(2 * (at + kToneWindowFrames)));
            const double low = zolv::testing::hannGoertzelDbfs(window, kMonitorToneHz);
            const double high = zolv::testing::hannGoertzelDbfs(window, kLiveToneHz);
            tones.push_back(low > high + 20.0 ? 1 : high > low + 20.0 ? 2 : 0);
            levels.push_back(leftRms(samples, at, at + kToneWindowFrames));
        }
        // Each move heard once: the tone that plays changes fifty times, starting on the monitor's.
        int heard = 0;
        int moves = 0;
        for (std::size_t w = 0; w < tones.size(); ++w) {
            if (tones[w] == 0)
                continue;
            if (heard != 0 && tones[w] != heard)
                ++moves;
            if (heard == 0)
                QCOMPARE(tones[w], 1);
            heard = tones[w];
        }
        QVERIFY2(moves == kMonitorMoves,
                 qPrintable(QStringLiteral("the tone changed %1 times in %2 moves; %3").arg(moves).arg(kMonitorMoves).arg(counts)));
        QCOMPARE(heard, 1); // back on the monitor mix

        // No gap: a soft move restarts nothing on the monitor (no flush, no device reset, no silent
        // flush), and the tones play through the moves. A machine too busy for the sound server
        // leaves dropouts of its own (the server plays silence where the engine's stream ran dry);
        // they are not what this test judges, so a click at a dropout's edge is counted apart.
        const QJsonObject afterMoves = client->newestState();
        const auto monitorCounter = [](const QJsonObject &state, const char *key) {
            return state.value("audioIo").toObject().value("monitor").toObject().value(QLatin1String(key)).toDouble();
        };
        for (const char *key : {"flushRequested", "sharedHardResetCount", "sharedSilentFlushCount"})
            QVERIFY2(monitorCounter(afterMoves, key) == monitorCounter(beforeMoves, key),
                     qPrintable(QStringLiteral("the moves restarted the monitor (%1); %2").arg(QLatin1String(key), counts)));
        const double toneRms = kToneAmplitude * 0.8 / std::sqrt(2.0); // the mix's level
        const auto dropped = [&](double level) { return level < 0.5 * toneRms; };
        const auto playing = std::count_if(levels.begin(), levels.end(), [&](double level) { return !dropped(level); });
        QVERIFY2(playing > qsizetype(levels.size() * 9 / 10),
                 qPrintable(QStringLiteral("the tones played in %1 of %2 windows; %3").arg(playing).arg(levels.size()).arg(counts)));

        // No click: the second difference stays within what the higher tone (which bounds the
        // lower one and a crossfade between them) can have at the local level. A dropout shows as
        // a quiet window or a run of exact zeros.
        const zolv::testing::ClickReport report =
            zolv::testing::findClicks(samples, 0, kLiveToneHz, PulseTestWorld::kRate, from, to);
        const auto atDropout = [&](std::size_t frame) {
            const std::size_t w = (frame - from) / kToneWindowFrames;
            for (std::size_t v = w > 2 ? w - 2 : 0; v < std::min(levels.size(), w + 3); ++v)
                if (dropped(levels[v]))
                    return true;
            std::size_t zeros = 0;
            for (std::size_t at = frame > kToneWindowFrames ? frame - kToneWindowFrames : 0;
                 at < std::min(to, frame + kToneWindowFrames); ++at) {
                zeros = samples[2 * at] == 0.0f ? zeros + 1 : 0;
                if (zeros == kZeroRunFrames)
                    return true;
            }
            return false;
        };
        std::vector<std::size_t> moveClicks;
        std::size_t dropoutEdges = 0;
        for (const std::size_t frame : report.frames) {
            if (atDropout(frame))
                ++dropoutEdges;
            else
                moveClicks.push_back(frame);
        }
        QVERIFY2(moveClicks.empty(),
                 qPrintable(QStringLiteral("%1 clicks in %2 moves (the first at %3 s), %4 more at dropouts; worst second "
                                           "difference %5 times the bound; %6; %7")
                                .arg(moveClicks.size())
                                .arg(kMonitorMoves)
                                .arg(moveClicks.empty() ? 0.0 : double(moveClicks.front()) / PulseTestWorld::kRate)
                                .arg(dropoutEdges)
                                .arg(report.worstRatio)
                                .arg(counts, moveClicks.empty() ? QString() : keepRecording(samples, report.frames))));
        QCOMPARE(client->request(engine.nextId++, "shutdown", QJsonObject{}).value("ok"), QJsonValue(true));
        QVERIFY(engine.process.state() == QProcess::NotRunning || engine.process.waitForFinished(20000));
    }
};

} // namespace test_engine_sound_server_switches

QTEST_GUILESS_MAIN(test_engine_sound_server_switches::TestEngineSoundServerSwitches)
#include "test_engine_sound_server_switches.moc"
