// The test gain hosted by the ZolvEngine executable on a private PulseAudio server: the
// microphone's tone is recorded from the speakers' monitor through the gain's isolated worker, and
// the parameter op lowers it by 6.02 dB.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/session_document_edits.h"
#include "fixtures/test_services.h"
#include "fixtures/vst3/gain_parameters.h"
#include "plugin_scan_requests.h"

#include "core/session/document/default_session_document.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace test_plugin_control_on_server {

using zolv::testing::PulseTestWorld;
namespace gain = zolv::vst3fixture::gain;

namespace {

// Ties three places together: the effect entry in the document, the key under
// "plugins"/"instances" in the state and the "id" of the parameter op. If they differ, instanceOf
// reads an empty object.
const QString kEffect = QStringLiteral("fx-gain");
constexpr double kToneHz = 1000.0;

// QByteArray converts implicitly to the const char * that QVERIFY2 takes, so a failed check prints
// the engine's whole reply.
QByteArray text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The default session with the microphone heard dry but for the gain on its channel.
QJsonObject gainSession()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    for (const char *send : {"send-mic-monitor", "send-mic-live"})
        fixture::editEntry(document, "sends", send, [](QJsonObject &entry) { entry.insert("effects", QJsonArray{}); });
    const QJsonObject plugin{{"id", kEffect},
                             {"type", "vst3"},
                             {"enabled", true},
                             {"parameters", QJsonObject{{"modulePath", QStringLiteral(ZOLV_TEST_GAIN_BUNDLE)},
                                                        {"classId", gain::kGainClassId},
                                                        {"name", "Gain"},
                                                        {"latencyFrames", 0},
                                                        {"tailFrames", 0},
                                                        {"values", QJsonObject{{"0", 1.0}}},
                                                        {"state", ""},
                                                        {"sidechainChannelId", ""}}}};
    // insert replaces the list under "effects", so the gain is the only effect on the microphone's
    // channel.
    fixture::editEntry(document, "channels", "channel-mic",
                       [&](QJsonObject &channel) { channel.insert("effects", QJsonArray{plugin}); });
    return document;
}

// A missing step yields an empty object, not an error. Until the state lists the plug-in, "status"
// matches nothing and "workerPid" reads 0, so callers can simply poll.
QJsonObject instanceOf(const QJsonObject &state)
{
    return state.value("plugins").toObject().value("instances").toObject().value(kEffect).toObject();
}

// The RMS of the recording's left channel over its second half.
double level(const std::vector<float> &samples)
{
    // The samples are interleaved stereo, two floats to a frame: 96000 floats are 48000 frames, of
    // which 24000 to 47999 are measured. Skipping the first half keeps a silent or unsettled start
    // out of the level.
    const std::size_t frames = samples.size() / 2;
    double sum = 0.0;
    std::size_t counted = 0;
    for (std::size_t frame = frames / 2; frame < frames; ++frame, ++counted)
        sum += double(samples[2 * frame]) * samples[2 * frame];
    // An empty recording gives 0.0 instead of a division by zero, and the caller's 0.01 threshold
    // then rejects it.
    return counted ? std::sqrt(sum / double(counted)) : 0.0;
}

} // namespace

class TestPluginControlOnServer : public QObject
{
    Q_OBJECT

private slots:
    void gainOnTheServer()
    {
        PulseTestWorld world;
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        QVERIFY(world.startFeeding(QStringLiteral("micfeed"), zolv::testing::stereoSine(kToneHz, 0.25f, 60 * PulseTestWorld::kRate)));
        // Locals are destroyed in reverse order: the client goes first, then the engine, and the
        // server they play on last.
        fixture::ServerEngine engine;
        QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        const QJsonObject started = engine.startAudio(*client);
        QVERIFY2(started.value("ok").toBool(), text(started));
        QTemporaryDir scanned;
        QVERIFY(fixture::linkPluginBundles({QStringLiteral(ZOLV_TEST_GAIN_BUNDLE)}, scanned.path()));
        // The scan comes before the commit because the engine keeps an unscanned plug-in disabled
        // and plays its channel dry, which would leave no worker to measure.
        QVERIFY(fixture::scanPluginFolderUsable(*client, engine.nextId, scanned.path()));
        QJsonObject committed;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                // Each try takes a new request id. Only "lifecycle_busy" is tried again; any other
                // reply, refusals included, ends the loop and is judged by its "ok" below.
                committed = client->request(engine.nextId++, "sessionCommit",
                                            QJsonObject{{"schemaVersion", 5}, {"document", gainSession()}});
                return committed.value("code") != QJsonValue("lifecycle_busy");
            },
            20000));
        QVERIFY2(committed.value("ok").toBool(), text(committed));

        // "ready" alone is not enough: a worker process must exist and no prepare job may be under
        // way.
        const auto ready = [&] {
            const QJsonObject instance = instanceOf(client->newestState());
            return instance.value("status") == QJsonValue("ready") && instance.value("workerPid").toDouble() > 0
                && instance.value("controlOperation") != QJsonValue("prepare");
        };
        // One second of the speakers, played by one worker that stayed ready throughout (a restart of
        // the capture on a loaded machine has the engine rebuild the plug-in).
        const auto heard = [&] {
            for (int attempt = 0; attempt < 4; ++attempt) {
                if (!ControlTestClient::spinUntil(ready, 30000))
                    return 0.0;
                const double pid = instanceOf(client->newestState()).value("workerPid").toDouble();
                if (!world.startRecording(QStringLiteral("speakers.monitor")))
                    return 0.0;
                ControlTestClient::spinUntil([&] { return world.recordedFrames() >= std::size_t(PulseTestWorld::kRate); }, 20000);
                const std::vector<float> samples = world.stopRecording();
                // Comparing the pid catches a worker that was replaced during the recording and is
                // ready again by now; that recording is dropped and another attempt made. Failure
                // returns 0.0.
                if (ready() && instanceOf(client->newestState()).value("workerPid").toDouble() == pid)
                    return level(samples);
            }
            return 0.0;
        };
        const double full = heard();
        // Also guards the division by full below.
        QVERIFY2(full > 0.01, qPrintable(QStringLiteral("level %1").arg(full)));
        const QJsonObject halved = client->request(engine.nextId++, "pluginParameter",
                                                   QJsonObject{{"id", kEffect}, {"parameter", double(gain::kGain)},
                                                               {"value", 0.5}, {"offset", 0}});
        QVERIFY2(halved.value("ok").toBool(), text(halved));
        // Gives sound already rendered at the old gain time to play out before the second
        // recording starts.
        QTest::qWait(300);
        const double half = heard();
        // Halving the amplitude gives 20 * log10(0.5) = -6.02 dB, so the sum below is near zero.
        // The 0.5 dB tolerance admits ratios from about 0.47 to 0.53. If half is 0.0 the logarithm
        // is minus infinity and the check fails.
        const double dropDb = 20.0 * std::log10(half / full);
        QVERIFY2(std::fabs(dropDb + 6.02) < 0.5, qPrintable(QStringLiteral("the gain at 0.5 changed the level by %1 dB").arg(dropDb)));
    }
};

} // namespace test_plugin_control_on_server

QTEST_GUILESS_MAIN(test_plugin_control_on_server::TestPluginControlOnServer)
#include "test_plugin_control_on_server.moc"
