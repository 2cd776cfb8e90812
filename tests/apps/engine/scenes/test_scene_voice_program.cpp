// The monitor's voice chain across a restart of the ZolvEngine executable in isolated test storage
// over a simulated world: a voice patch saved with "sceneSave" is stored whole with the active
// scene's panel, comes back in the first state of the next run, and the monitor plays the
// microphone's tone louder by the patched gain (read from the headphones' WAV copy).

#include "fixtures/audio_io_counts.h"
#include "fixtures/engine_program_world.h"
#include "fixtures/tone_measure.h"
#include "voice_restart_steps.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTest>

#include <cmath>

namespace test_scene_voice_program {

using fixture::kToneHz;

namespace {

// The macro has to expand to a string literal, as QStringLiteral accepts nothing else; the build
// supplies it.
const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
// Frames per second, used to turn seconds into frame positions in the WAV copy.
constexpr std::size_t kRate = 48000;

} // namespace

// One world serves both engine runs, so the settings written by the first are there for the
// second.
class TestSceneVoiceProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;
    // Rises across both runs; request() uses up one id per call, repeated attempts included.
    int m_id = 1;

    QJsonObject request(ControlTestClient &client, const QString &op, const QJsonObject &args = {})
    {
        return client.request(m_id++, op, args);
    }

    // A request asked again while the start has not committed yet.
    QJsonObject settledRequest(ControlTestClient &client, const QString &op, const QJsonObject &args)
    {
        // Declared outside the lambda so that the last reply survives the wait. After 20 seconds
        // of refusals it is still the "lifecycle_busy" one, which the callers' check of "ok" turns
        // into a failure.
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = request(client, op, args);
                // A reply without a "code" yields an undefined value, which differs from the
                // string and ends the wait, as does a refusal for another reason.
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
            },
            20000);
        return reply;
    }

    bool startPlaying(ControlTestClient &client)
    {
        const QJsonObject started = fixture::EngineProgramWorld::startAudio(
            client, m_id,
            QJsonObject{{QStringLiteral("input"), fixture::worldEndpointId("mic")},
                        {QStringLiteral("monitor"), fixture::worldEndpointId("headphones")}});
        // The caller only gets a bool, so the refusal's text is logged here before it is lost.
        if (!started.value(QStringLiteral("ok")).toBool())
            qWarning("the start was refused: %s", qPrintable(fixture::compactText(started)));
        return started.value(QStringLiteral("ok")).toBool();
    }

    // The tone's level on the headphones over two seconds once it sounds steadily, in dBFS.
    double steadyMonitorLevelDb()
    {
        const QString wav = m_world.wavOf(QStringLiteral("headphones"));
        // Samples are interleaved stereo, so half their number is the frame count. Starting from
        // what has already been played keeps sound from before the call, such as that of an
        // earlier gain, out of the reading.
        const std::size_t from = fixture::playedSamples(wav).size() / 2;
        std::size_t toneFrom = 0;
        const bool sounding = ControlTestClient::spinUntil(
            [&] {
                const std::vector<float> sofar = fixture::playedSamples(wav);
                // Only whole windows are examined; the factor 2 turns the window's end from frames
                // into samples.
                for (std::size_t frame = from; (frame + fixture::kToneWindow) * 2 <= sofar.size(); frame += fixture::kToneWindow) {
                    if (!fixture::isSilentWindow(sofar, frame)) {
                        // The first window with sound marks the start. The wait goes on until
                        // three seconds from there are in the file, and each poll searches again
                        // from the same starting frame.
                        toneFrom = frame;
                        // The voice chain's reverb and dynamics settle within the first second.
                        return sofar.size() / 2 >= frame + 3 * kRate;
                    }
                }
                return false;
            },
            30000);
        // Minus infinity stands for "never sounded", which the callers catch with isfinite before
        // they subtract levels.
        if (!sounding)
            return -std::numeric_limits<double>::infinity();
        const std::vector<float> samples = fixture::playedSamples(wav);
        // Skips one second and measures two: with toneFrom at 96000 the range is frames 144000 to
        // 240000. The wait above made sure that the file reaches that end.
        return fixture::toneLevelDb(samples, toneFrom + kRate, toneFrom + 3 * kRate);
    }

    void shutDown(ControlTestClient &client)
    {
        QCOMPARE(request(client, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        // The state is asked first because waitForFinished returns false for a process that has
        // already ended. Waiting for the exit also means that the settings file is read only once
        // the engine is done with it.
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
        QCOMPARE(m_world.engine().exitCode(), 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        // Describes the microphone's tone before any engine is launched; the frequency and
        // amplitude hold for both runs, so the two readings are comparable.
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, kToneHz, fixture::kVoiceToneAmplitude));
    }

    void theMonitorVoiceChainSurvivesARestart()
    {
        // Lives outside the first run's block because it is compared with the reading taken after
        // the restart.
        double unityDb = 0.0;
        {
            ControlTestClient client;
            QByteArray failure;
            QVERIFY2(m_world.launch(kEnginePath, client, &failure), failure.constData());
            QVERIFY(startPlaying(client));
            // The panel's voice chain plays in the graph as the "voice" effect of the microphone's
            // monitor send.
            const QJsonObject document = request(client, QStringLiteral("sessionSnapshot"))
                                             .value(QStringLiteral("document")).toObject();
            // The snapshot goes back with the voice effect added, so the rest of the session
            // document stays as the engine gave it.
            const QJsonObject committed = settledRequest(
                client, QStringLiteral("sessionCommit"),
                QJsonObject{{QStringLiteral("schemaVersion"), 5}, {QStringLiteral("document"), fixture::withMonitorVoiceEffect(document)}});
            QVERIFY2(committed.value(QStringLiteral("ok")).toBool(), qPrintable(fixture::compactText(committed)));
            const QJsonObject dry = settledRequest(client, QStringLiteral("voicePatch"),
                                                   fixture::dryMonitorVoice());
            QVERIFY2(dry.value(QStringLiteral("ok")).toBool(), qPrintable(fixture::compactText(dry)));
            // Taken after the dry patch and before the doubled one, so that the gain is what
            // separates this reading from the later one.
            unityDb = steadyMonitorLevelDb();
            QVERIFY2(std::isfinite(unityDb), "the tone never sounded steadily on the headphones");
            const QJsonObject patched = settledRequest(client, QStringLiteral("voicePatch"), fixture::doubledMonitorVoice());
            QVERIFY2(patched.value(QStringLiteral("ok")).toBool(), qPrintable(fixture::compactText(patched)));
            // Has to follow the doubled patch, since the saved scene is what the stored panel and
            // the next run are checked against.
            const QJsonObject saved = request(client, QStringLiteral("sceneSave"));
            QVERIFY2(saved.value(QStringLiteral("ok")).toBool(), qPrintable(fixture::compactText(saved)));
            shutDown(client);
        }
        {
            QSettings stored(m_world.settingsFile(), QSettings::IniFormat);
            const QString scene = stored.value(QStringLiteral("panelScenes/active")).toString();
            // The active scene's name completes the key. If either entry is missing or isn't JSON,
            // the object is empty and the gain comparison below fails.
            const QJsonObject panel =
                QJsonDocument::fromJson(stored.value(QStringLiteral("panelScenes/v4/") + scene).toByteArray()).object();
            const QJsonObject voice = panel.value(QStringLiteral("monitor")).toObject().value(QStringLiteral("voice")).toObject();
            QCOMPARE(voice.value(QStringLiteral("gain")), QJsonValue(2.0));
            // An exact count, so a stored chain that lost a key fails even with the right gain,
            // and adding a voice setting to the stored form means changing this number.
            QCOMPARE(voice.size(), 65);
        }

        ControlTestClient client;
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, client, &failure, true), failure.constData());
        QVERIFY(client.awaitFirstState());
        const QJsonObject voice = client.firstState()
                                      .value(QStringLiteral("state")).toObject()
                                      .value(QStringLiteral("monitor")).toObject()
                                      .value(QStringLiteral("voice")).toObject();
        // Checked before audio starts and with no patch sent in this run, so the values can only
        // come from storage.
        QCOMPARE(voice.value(QStringLiteral("gain")), QJsonValue(2.0));
        QCOMPARE(voice.value(QStringLiteral("eqQ")).toArray().at(2), QJsonValue(2.0));
        QCOMPARE(voice.value(QStringLiteral("reverb")), QJsonValue(false));
        QVERIFY(startPlaying(client));
        // Taken before the reading starts, as the baseline for the counts printed if the step is
        // wrong.
        const QJsonObject playing = client.newestState();
        const double doubledDb = steadyMonitorLevelDb();
        QVERIFY2(std::isfinite(doubledDb), "the tone never sounded steadily on the headphones");
        // Levels in dB subtract to a ratio, so the tone's own level drops out. Doubling an
        // amplitude adds 20·log10(2), about 6.02 dB: readings of -30.00 and -23.98 would give that
        // step.
        const double stepDb = doubledDb - unityDb;
        qInfo("monitor at voice gain 1: %.3f dBFS, at gain 2: %.3f dBFS, step %.3f dB", unityDb, doubledDb, stepDb);
        // What the engine counted from the start through the reading names what moved the level.
        QVERIFY2(std::fabs(stepDb - fixture::kGainTwoDb) <= 0.1,
                 qPrintable(QStringLiteral("step %1 dB; %2").arg(stepDb).arg(fixture::monitorCountsBetween(playing, client.newestState()))));
        shutDown(client);
    }
};

} // namespace test_scene_voice_program

QTEST_GUILESS_MAIN(test_scene_voice_program::TestSceneVoiceProgram)
#include "test_scene_voice_program.moc"
