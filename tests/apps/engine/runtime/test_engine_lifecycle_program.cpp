// The audio lifecycle over the real control socket of the ZolvEngine executable, in isolated test
// storage over a simulated world (headphones that keep a WAV copy, a microphone playing a 1 kHz
// tone): start, panic, resume, stop and shutdown, read back from what the headphones played.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/engine_program_world.h"
#include "fixtures/tone_measure.h"

#include <QTest>

#include <cmath>

namespace test_engine_lifecycle_program {

using fixture::kToneHz;
using fixture::measure;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
using fixture::playedSamples;

QString endpointId(const char *id)
{
    return fixture::worldEndpointId(id);
}

} // namespace

class TestEngineLifecycleProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;
    QString m_wav;

    fixture::WavCopy m_headphones;

    std::size_t playedFrames() const { return m_headphones.playedFrames(); }
    std::size_t playedByNow() const { return m_headphones.playedByNow(); }
    bool toneAfter(std::size_t from) const { return m_headphones.toneAfter(from); }
    bool silentAfter(std::size_t from) const { return m_headphones.silentAfter(from); }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, kToneHz, 0.5));
        m_wav = m_world.wavOf(QStringLiteral("headphones"));
        m_headphones = fixture::WavCopy(m_wav);
    }

    void startPanicResumeStopShutdown()
    {
        ControlTestClient client;
        QByteArray why;
        QVERIFY2(m_world.launch(kEnginePath, client, &why), why.constData());

        // The inventory is confirmed once the first discovery has run.
        int id = 1;
        const QJsonObject started = fixture::EngineProgramWorld::startAudio(
            client, id, QJsonObject{{QStringLiteral("input"), endpointId("mic")}, {QStringLiteral("monitor"), endpointId("headphones")}});
        QVERIFY2(started.value(QStringLiteral("ok")).toBool(), QJsonDocument(started).toJson().constData());
        QCOMPARE(started.value(QStringLiteral("accepted")), QJsonValue(true));
        QCOMPARE(started.value(QStringLiteral("pending")), QJsonValue(true));
        QVERIFY(started.value(QStringLiteral("generation")).isString());
        QVERIFY(started.value(QStringLiteral("gateToken")).isString());
        QVERIFY(started.value(QStringLiteral("startupRouting")).isObject());
        QVERIFY(toneAfter(0));

        const QJsonObject panic = client.request(id++, QStringLiteral("panic"));
        QVERIFY2(panic.value(QStringLiteral("ok")).toBool(), QJsonDocument(panic).toJson().constData());
        QVERIFY(panic.value(QStringLiteral("generation")).isString());
        // Silent from the next acknowledged command on.
        QVERIFY(!client.request(id++, QStringLiteral("sessionSnapshot")).isEmpty());
        QVERIFY(silentAfter(playedByNow()));

        // The resume commits on the device tick; the tone comes back.
        const QJsonObject resume = client.request(id++, QStringLiteral("resume"));
        QVERIFY2(resume.value(QStringLiteral("ok")).toBool(), QJsonDocument(resume).toJson().constData());
        QVERIFY(toneAfter(playedFrames()));

        const QJsonObject stop = client.request(id++, QStringLiteral("stop"));
        QCOMPARE(stop.value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(stop.value(QStringLiteral("gateToken")).isString());
        // The stop silences the outputs before the session retires and the headphones close: nothing
        // sounds later than what may have been released when the stop was acknowledged, and the
        // closed copy has no more frames to come.
        const std::size_t stoppedAt = playedByNow();
        QVERIFY(ControlTestClient::spinUntil([&] { return m_headphones.closed(); }, 20000));
        const std::vector<float> samples = playedSamples(m_wav);
        const std::size_t frames = samples.size() / 2;
        QVERIFY(frames <= stoppedAt || measure(samples, stoppedAt, frames - stoppedAt).peak < 1e-6);

        QCOMPARE(client.request(id++, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
        QCOMPARE(m_world.engine().exitCode(), 0);
    }
};

} // namespace test_engine_lifecycle_program

QTEST_GUILESS_MAIN(test_engine_lifecycle_program::TestEngineLifecycleProgram)
#include "test_engine_lifecycle_program.moc"
