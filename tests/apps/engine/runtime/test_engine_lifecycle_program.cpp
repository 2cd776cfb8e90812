// The audio lifecycle over the real control socket of the ZolvEngine executable, in isolated test
// storage over a simulated world (headphones that keep a WAV copy, a microphone playing a 1 kHz
// tone): start, panic, resume, stop and shutdown, read back from what the headphones played.

#include "fixtures/tone_measure.h"
#include "isolated_engine_program.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>
#include <memory>

using fixture::kToneHz;
using fixture::measure;
using fixture::Stretch;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kRate = 48000;

// The samples of the headphones' WAV copy as far as they reached the file: the copy's header is
// brought up to date only when the stream closes, so its sizes are not read.
std::vector<float> playedSamples(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    const qsizetype data = bytes.indexOf("data");
    if (data < 0 || bytes.size() < data + 8)
        return {};
    const qsizetype first = data + 8;
    std::vector<float> samples(std::size_t((bytes.size() - first) / qsizetype(sizeof(float))));
    std::memcpy(samples.data(), bytes.constData() + first, samples.size() * sizeof(float));
    return samples;
}

} // namespace

class TestEngineLifecycleProgram : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QString m_wav;

    std::size_t playedFrames() const { return playedSamples(m_wav).size() / 2; }
    // The headphones' stream has closed: the copy's header counts every sample in the file.
    bool copyClosed() const
    {
        QFile file(m_wav);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = file.readAll();
        const qsizetype data = bytes.indexOf("data");
        if (data < 0 || bytes.size() < data + 8)
            return false;
        quint32 size = 0;
        std::memcpy(&size, bytes.constData() + data + 4, sizeof(size));
        return size > 0 && qsizetype(size) == bytes.size() - data - 8;
    }
    // What had been played when the file read `playedFrames()`: the copy reaches the file in
    // buffered chunks (up to 2048 frames behind) after the device's own buffer.
    std::size_t playedByNow() const { return playedFrames() + 4096; }

    // A 50 ms stretch of the tone somewhere after frame `from`, within the patience.
    bool toneAfter(std::size_t from)
    {
        return ControlTestClient::spinUntil(
            [&] {
                const std::vector<float> samples = playedSamples(m_wav);
                for (std::size_t first = from; (first + 2400) * 2 <= samples.size(); first += 1200) {
                    const Stretch stretch = measure(samples, first, 2400);
                    if (stretch.rms > 0.01 && std::fabs(stretch.crossingHz - kToneHz) < 100.0)
                        return true;
                }
                return false;
            },
            20000);
    }
    // Every frame played from `from` (and at least 200 ms of them) is silent.
    bool silentAfter(std::size_t from)
    {
        if (!ControlTestClient::spinUntil([&] { return playedFrames() >= from + kRate / 5; }, 20000))
            return false;
        const std::vector<float> samples = playedSamples(m_wav);
        const std::size_t frames = samples.size() / 2;
        const Stretch after = measure(samples, from, frames - from);
        if (after.peak >= 1e-6)
            qWarning("sound after frame %zu: peak %f", from, after.peak);
        return after.peak < 1e-6;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        m_wav = m_home.filePath(QStringLiteral("headphones.wav"));
        const QJsonObject tone{{QStringLiteral("source"), QStringLiteral("sine")},
                               {QStringLiteral("frequency"), kToneHz},
                               {QStringLiteral("amplitude"), 0.5}};
        QVERIFY(fixture::IsolatedEngineProgram::prepareHome(
            m_home, QJsonArray{fixture::worldEndpoint(QStringLiteral("headphones"), QStringLiteral("render"),
                                                      QJsonObject{{QStringLiteral("wavFile"), m_wav}}),
                               fixture::worldEndpoint(QStringLiteral("mic"), QStringLiteral("capture"),
                                                      QJsonObject{{QStringLiteral("capture"), tone}})}));
    }

    void startPanicResumeStopShutdown()
    {
        fixture::IsolatedEngineProgram program;
        ControlTestClient client;
        QByteArray failure;
        QVERIFY2(program.start(kEnginePath, m_home, client, failure), failure.constData());

        // The inventory is confirmed once the first discovery has run.
        QJsonObject started;
        const QJsonObject startArguments{{QStringLiteral("input"), fixture::simulatedEndpointId("mic")},
                                         {QStringLiteral("monitor"), fixture::simulatedEndpointId("headphones")}};
        int id = 1;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                started = client.request(id++, QStringLiteral("start"), startArguments);
                return started.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("device_inventory_pending"));
            },
            10000));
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
        QVERIFY(ControlTestClient::spinUntil([&] { return copyClosed(); }, 20000));
        const std::vector<float> samples = playedSamples(m_wav);
        const std::size_t frames = samples.size() / 2;
        QVERIFY(frames <= stoppedAt || measure(samples, stoppedAt, frames - stoppedAt).peak < 1e-6);

        QCOMPARE(client.request(id++, QStringLiteral("shutdown")).value(QStringLiteral("ok")), QJsonValue(true));
        QVERIFY(program.process().waitForFinished(20000));
        QCOMPARE(program.process().exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestEngineLifecycleProgram)
#include "test_engine_lifecycle_program.moc"
