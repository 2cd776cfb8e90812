// The ZolvEngine executable on a private sound server, over its real control socket: a built-in
// +1 dB gain effect on the microphone's channel is switched on and off a hundred times while the
// microphone's steady tone plays on the speakers. What the speakers play, recorded from their
// monitor with the server's own tools, carries both levels and not one click by a detector that
// knows nothing of the engine (a sine's second difference is bounded by its level).

#include "apps/engine/control/control_test_client.h"
#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"
#include "fixtures/audio_io_counts.h"
#include "fixtures/click_detector.h"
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
};

} // namespace test_engine_sound_server_switches

QTEST_GUILESS_MAIN(test_engine_sound_server_switches::TestEngineSoundServerSwitches)
#include "test_engine_sound_server_switches.moc"
