// The monitor's voice chain across a restart of the ZolvEngine executable on a private sound server
// (the engine's second run on the first one's storage): a voice patch saved with "sceneSave" comes
// back in the first state of the next run, and the speakers' null sink monitor records the fed
// microphone's tone louder by the patched gain.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"
#include "fixtures/tone_measure.h"
#include "voice_restart_steps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <limits>
#include <memory>

namespace test_scene_voice_on_server {

using fixture::ServerEngine;
using zolv::testing::PulseTestWorld;

namespace {

constexpr double kToneHz = 1000.0;

// The tone's level on the speakers' monitor, in dBFS, from a recording taken once the tone has
// sounded in an earlier one (the chain's reverb and dynamics settled); minus infinity when it never
// sounds within the patience.
double steadySpeakerLevelDb(PulseTestWorld &world)
{
    bool soundedBefore = false;
    for (int attempt = 0; attempt < 12; ++attempt) {
        // 2.5 s counted in the frames written from the recorder's first ones on (a second more for a
        // recorder behind), of which the last two are judged.
        if (!world.startRecordingDelivering(QStringLiteral("speakers.monitor")))
            return -std::numeric_limits<double>::infinity();
        (void)QTest::qWaitFor([&] { return world.recordedFrames() >= std::size_t(5 * PulseTestWorld::kRate / 2); }, 3500);
        const std::vector<float> samples = world.stopRecording();
        const std::size_t frames = samples.size() / 2;
        if (frames < std::size_t(2 * PulseTestWorld::kRate))
            continue;
        const double level = fixture::toneLevelDb(samples, frames - 2 * PulseTestWorld::kRate, frames, kToneHz);
        const bool sounding = std::isfinite(level) && level > -80.0;
        if (sounding && soundedBefore)
            return level;
        soundedBefore = sounding;
    }
    return -std::numeric_limits<double>::infinity();
}

} // namespace

class TestSceneVoiceOnServer : public QObject
{
    Q_OBJECT

private:
    // A request asked again while the start has not committed yet.
    static QJsonObject settled(ServerEngine &engine, ControlTestClient &client, const QString &op, const QJsonObject &args)
    {
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = client.request(engine.nextId++, op, args);
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
            },
            20000);
        return reply;
    }

private slots:
    void theMonitorVoiceChainSurvivesARestart()
    {
        PulseTestWorld world;
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        QVERIFY(world.startFeeding(QStringLiteral("micfeed"),
                                   zolv::testing::stereoSine(kToneHz, fixture::kVoiceToneAmplitude, 120 * PulseTestWorld::kRate)));
        ServerEngine first;
        QVERIFY2(first.start(world.server().address(), reason), qPrintable(reason));
        double unityDb = 0.0;
        {
            std::unique_ptr<ControlTestClient> client = first.connect();
            QVERIFY(client);
            const QJsonObject started = first.startAudio(*client);
            QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(fixture::compactText(started)));
            const QJsonObject document =
                client->request(first.nextId++, QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject();
            const QJsonObject committed =
                settled(first, *client, QStringLiteral("sessionCommit"),
                        QJsonObject{{QStringLiteral("schemaVersion"), 5}, {QStringLiteral("document"), fixture::withMonitorVoiceEffect(document)}});
            QVERIFY2(committed.value(QStringLiteral("ok")).toBool(), qPrintable(fixture::compactText(committed)));
            const QJsonObject dry = settled(first, *client, QStringLiteral("voicePatch"),
                                            fixture::dryMonitorVoice());
            QVERIFY2(dry.value(QStringLiteral("ok")).toBool(), qPrintable(fixture::compactText(dry)));
            unityDb = steadySpeakerLevelDb(world);
            QVERIFY2(std::isfinite(unityDb), "the tone never sounded on the speakers");
            const QJsonObject patched = settled(first, *client, QStringLiteral("voicePatch"), fixture::doubledMonitorVoice());
            QVERIFY2(patched.value(QStringLiteral("ok")).toBool(), qPrintable(fixture::compactText(patched)));
            const QJsonObject saved = client->request(first.nextId++, QStringLiteral("sceneSave"));
            QVERIFY2(saved.value(QStringLiteral("ok")).toBool(), qPrintable(fixture::compactText(saved)));
            QCOMPARE(client->request(first.nextId++, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
            QVERIFY(first.process.state() == QProcess::NotRunning || first.process.waitForFinished(20000));
            QCOMPARE(first.process.exitCode(), 0);
        }

        ServerEngine second;
        // A fresh isolated root that starts from the first run's settings.
        const QString settingsPath = QStringLiteral("/ui/settings-user/Zolv/Engine.ini");
        const QString nextSettings = QFileInfo(second.root.path()).canonicalFilePath() + settingsPath;
        QVERIFY(QDir().mkpath(QFileInfo(nextSettings).path()));
        QVERIFY(QFile::copy(QFileInfo(first.root.path()).canonicalFilePath() + settingsPath, nextSettings));
        second.keepErrors = true;
        QVERIFY2(second.start(world.server().address(), reason), qPrintable(reason));
        second.keepErrors = true;
        std::unique_ptr<ControlTestClient> client = second.connect();
        QVERIFY2(client, second.process.readAllStandardError().constData());
        QVERIFY(client->awaitFirstState());
        const QJsonObject voice = client->firstState()
                                      .value(QStringLiteral("state")).toObject()
                                      .value(QStringLiteral("monitor")).toObject()
                                      .value(QStringLiteral("voice")).toObject();
        QCOMPARE(voice.value(QStringLiteral("gain")), QJsonValue(2.0));
        QCOMPARE(voice.value(QStringLiteral("eqQ")).toArray().at(2), QJsonValue(2.0));
        QCOMPARE(voice.value(QStringLiteral("reverb")), QJsonValue(false));
        const QJsonObject started = second.startAudio(*client);
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), qPrintable(fixture::compactText(started)));
        const double doubledDb = steadySpeakerLevelDb(world);
        QVERIFY2(std::isfinite(doubledDb), "the tone never sounded on the speakers after the restart");
        const double stepDb = doubledDb - unityDb;
        qInfo("speakers at voice gain 1: %.3f dBFS, at gain 2: %.3f dBFS, step %.3f dB", unityDb, doubledDb, stepDb);
        QVERIFY2(std::fabs(stepDb - fixture::kGainTwoDb) <= 0.1, qPrintable(QStringLiteral("step %1 dB").arg(stepDb)));
        QCOMPARE(client->request(second.nextId++, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(second.process.state() == QProcess::NotRunning || second.process.waitForFinished(20000));
    }
};

} // namespace test_scene_voice_on_server

QTEST_GUILESS_MAIN(test_scene_voice_on_server::TestSceneVoiceOnServer)
#include "test_scene_voice_on_server.moc"
