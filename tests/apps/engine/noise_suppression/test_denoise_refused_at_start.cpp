// An engine whose RNNoise states cannot be allocated from its very start (a preloaded library
// refuses every zero-filled allocation of the state's size, as exhausted memory does), on a private
// sound server over its control socket: it starts and plays without the voice chain's denoise, its
// state says the denoise is not available, and every request that would switch a denoise on is
// refused with the reason instead of answering ok with the sound untouched.

#include "apps/engine/control/control_test_client.h"
#include "core/audio/denoise/rnnoise_adapter.h"
#include "core/session/effects/effect_record.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/session_document_edits.h"
#include "fixtures/test_services.h"
#include "fixtures/tone_measure.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

namespace test_denoise_refused_at_start {

using fixture::ServerEngine;
using zolv::testing::PulseTestWorld;

namespace {

constexpr int kRate = PulseTestWorld::kRate;
constexpr double kToneHz = 1000.0;
constexpr float kToneAmplitude = 0.25f;
constexpr int kFeedSeconds = 120;
// What a refused denoise answers with: an effect's, and the voice chain's.
const QString kNotPrepared = QStringLiteral("effect graph exceeds available preparation resources");
const QString kVoiceDenoiseRefused = QStringLiteral("人声降噪无法准备");

QString refusedText(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestDenoiseRefusedAtStart : public QObject {
    Q_OBJECT

    QTemporaryDir m_markerHome;
    PulseTestWorld m_world;
    ServerEngine m_engine;
    std::unique_ptr<ControlTestClient> m_client;
    double m_plainDb = -200.0;

    QJsonObject ask(const QString &op, const QJsonObject &args = {})
    {
        return m_client->request(m_engine.nextId++, op, args);
    }
    QJsonObject latestState()
    {
        return ServerEngine::awaitState(*m_client, [](const QJsonObject &) { return true; }, 10000);
    }
    // The tone's level on the headset (the live mix), half a second of it.
    double liveToneDb()
    {
        if (!m_world.startRecording(QStringLiteral("headset.monitor")))
            return -200.0;
        ControlTestClient::spinUntil([&] { return m_world.recordedFrames(0) >= std::size_t(kRate); }, 5000);
        const std::vector<float> samples = m_world.stopRecording();
        const std::size_t frames = samples.size() / 2;
        return frames < std::size_t(kRate) ? -200.0 : fixture::toneLevelDb(samples, frames - kRate / 2, frames, kToneHz);
    }

private slots:
    void initTestCase()
    {
        QString reason;
        if (!m_world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        QVERIFY(m_world.startFeeding(QStringLiteral("micfeed"),
                                     zolv::testing::stereoSine(kToneHz, kToneAmplitude, kFeedSeconds * kRate), 100));
        // The marker exists before the engine starts: no RNNoise state can be allocated at all.
        const QString marker = m_markerHome.filePath(QStringLiteral("refuse-rnnoise-states"));
        QFile armed(marker);
        QVERIFY(armed.open(QIODevice::WriteOnly));
        armed.close();
        m_engine.extraEnvironment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ZOLV_REFUSED_CALLOC_LIBRARY));
        m_engine.extraEnvironment.insert(QStringLiteral("ZOLV_REFUSED_CALLOC_BYTES"),
                                         QString::number(qulonglong(zolv::audio::rnnoiseStateSize())));
        m_engine.extraEnvironment.insert(QStringLiteral("ZOLV_REFUSED_CALLOC_MARKER"), marker);
        QVERIFY2(m_engine.start(m_world.server().address(), reason), qPrintable(reason));
        m_client = m_engine.connect();
        QVERIFY2(m_client, "the engine does not answer on its socket");
        const QJsonObject started = m_engine.startAudio(*m_client);
        QVERIFY2(started.value("ok").toBool(), qPrintable(refusedText(started)));
    }

    // The engine runs and plays the microphone on the live mix; its state says there is no denoise.
    void theEngineRunsWithoutTheDenoise()
    {
        const QJsonObject state = ServerEngine::awaitState(*m_client, [](const QJsonObject &s) { return s.value("running").toBool(); });
        QVERIFY2(!state.isEmpty(), "no running state");
        QCOMPARE(state.value("denoiseAvailable"), QJsonValue(false));
        m_plainDb = liveToneDb();
        qInfo("tone on the live mix: %.2f dBFS", m_plainDb);
        QVERIFY2(m_plainDb > -40.0, qPrintable(QStringLiteral("%1 dBFS").arg(m_plainDb)));
        QCOMPARE(m_engine.process.state(), QProcess::Running);
    }

    // The voice panel's switch (the live bus's voice chain), and each effect that denoises on
    // RNNoise, added as it is or bypassed: refused with the reason, the document and the sound as
    // they were.
    void everyDenoiseSwitchIsRefusedWithItsReason_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("reason");
        const auto added = [](const QString &type, const QJsonObject &parameters, bool enabled) {
            return QJsonObject{{"ownerType", "channel"}, {"ownerId", "channel-mic"}, {"action", "effect.add"},
                               {"item", QJsonObject{{"type", type}, {"enabled", enabled}, {"parameters", parameters}}}};
        };
        QTest::newRow("voice panel's denoise, live bus")
            << "voicePatch" << QJsonObject{{"bus", "live"}, {"values", QJsonObject{{"denoise", true}, {"denoiseStrength", 1.0}}}}
            << kVoiceDenoiseRefused;
        QTest::newRow("voice panel's denoise, monitor bus")
            << "voicePatch" << QJsonObject{{"bus", "monitor"}, {"values", QJsonObject{{"denoise", true}}}} << kVoiceDenoiseRefused;
        QTest::newRow("denoise") << "sessionEdit" << added("denoise", {{"strength", 1.0}, {"mode", 0}}, true) << kNotPrepared;
        QTest::newRow("denoise, bypassed") << "sessionEdit" << added("denoise", {{"strength", 1.0}}, false) << kNotPrepared;
        QTest::newRow("oss.denoise") << "sessionEdit" << added("oss.denoise", {{"strength", 1.0}}, true) << kNotPrepared;
        QTest::newRow("voice effect with its denoise")
            << "sessionEdit" << added("voice", {{"denoise", true}}, true) << kNotPrepared;
    }
    void everyDenoiseSwitchIsRefusedWithItsReason()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QString, reason);
        const QJsonObject before = ask("sessionSnapshot").value("document").toObject();
        const QJsonObject answer = ask(op, args);
        qInfo("%s", qPrintable(refusedText(answer)));
        QCOMPARE(answer.value("ok"), QJsonValue(false));
        QVERIFY2(answer.value("error").toString().contains(reason), qPrintable(refusedText(answer)));
        QCOMPARE(ask("sessionSnapshot").value("document").toObject(), before);
        const QJsonObject state = latestState();
        for (const char *bus : {"monitor", "live"})
            QCOMPARE(state.value(bus).toObject().value("voice").toObject().value("denoise"), QJsonValue(false));
        const double heard = liveToneDb();
        QVERIFY2(std::fabs(heard - m_plainDb) <= 0.5, qPrintable(QStringLiteral("%1 dBFS against %2 before").arg(heard).arg(m_plainDb)));
        QCOMPARE(m_engine.process.state(), QProcess::Running);
    }

    void cleanupTestCase()
    {
        m_world.stopFeeding();
        if (m_client) {
            ask("shutdown");
            m_engine.process.waitForFinished(20000);
        }
    }
};

} // namespace test_denoise_refused_at_start

QTEST_GUILESS_MAIN(test_denoise_refused_at_start::TestDenoiseRefusedAtStart)
#include "test_denoise_refused_at_start.moc"
