// Device discovery on a private PulseAudio server that the test starts itself (skipped without
// one): over Qt's device lists its null sink and the capture source remapped from the sink's monitor
// are listed with a confirmed engine format, and without native facts the remapped monitor is never
// an automatic input. The engine program lists them from the server itself, by their endpoint ids and
// as the software devices they are, and probing that source while a 440 Hz tone plays into the sink
// meters two seconds of it.

#include "apps/engine/devices/discovery/device_discovery.h"
#include "apps/engine/devices/discovery_sources/qt_audio_device_list.h"
#include "apps/engine/routing/input_auto_selection.h"
#include "fixtures/pulse_audio_server.h"
#include "fixtures/test_services.h"
#include "../../program/engine_run.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMediaDevices>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <numbers>
#include <vector>

namespace test_device_discovery_pulse {

using namespace zolv::engine;
using zolv::testing::PulseAudioTestServer;

namespace {

constexpr int kRate = 48000;
constexpr double kToneAmplitude = 0.5;

QJsonObject entryWithNativeId(const QJsonObject &inventory, const char *list, const char *nativeId)
{
    for (const QJsonValue &entry : inventory.value(QLatin1StringView(list)).toArray()) {
        if (entry.toObject().value("nativeId").toString() == QLatin1StringView(nativeId))
            return entry.toObject();
    }
    return {};
}

// Interleaved stereo float samples of a 440 Hz sine.
QByteArray tone(double seconds)
{
    std::vector<float> samples(std::size_t(seconds * kRate) * 2);
    for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
        const float value = float(kToneAmplitude * std::sin(2.0 * std::numbers::pi * 440.0 * double(frame) / kRate));
        samples[frame * 2] = value;
        samples[frame * 2 + 1] = value;
    }
    return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * sizeof(float)));
}

} // namespace

class TestDeviceDiscoveryPulse : public QObject
{
    Q_OBJECT

private:
    PulseAudioTestServer m_server;
    QTemporaryDir m_home;

    // PULSE_SERVER, set by the server fixture, is inherited.
    fixture::EngineRun runEngine(const QStringList &arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.remove(QStringLiteral("ZOLV_AUDIO_WORLD"));
        env.remove(QStringLiteral("ZOLV_TEST_ROOT"));
        return fixture::runEngine(QStringLiteral(ZOLV_ENGINE_PATH), QStringList{QStringLiteral("--isolated-test-settings")} + arguments,
                                  env);
    }

private slots:
    void initTestCase()
    {
        QString error;
        if (!m_server.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(QStringLiteral("no PulseAudio test server: %1").arg(error));
    }

    void cleanupTestCase() { m_server.stop(); }

    void listsTheNullSinkAndTheRemappedMonitor()
    {
        QMediaDevices changes; // Qt keeps its lists current only while an instance lives
        const QtAudioDeviceList devices;
        const DeviceDiscoverySources sources{&devices, nullptr, nullptr, QString()};
        QJsonObject inventory;
        QTRY_VERIFY_WITH_TIMEOUT(
            (inventory = discoverDevices(sources, EndpointRoles()),
             !entryWithNativeId(inventory, "outputs", PulseAudioTestServer::kSinkName).isEmpty()
                 && !entryWithNativeId(inventory, "inputs", PulseAudioTestServer::kSourceName).isEmpty()),
            3000);
        for (const auto &[list, nativeId] : {std::pair{"outputs", PulseAudioTestServer::kSinkName},
                                             std::pair{"inputs", PulseAudioTestServer::kSourceName}}) {
            const QJsonObject entry = entryWithNativeId(inventory, list, nativeId);
            QCOMPARE(entry.value("id").toString(), QString::fromLatin1(QByteArray(nativeId).toBase64()));
            QCOMPARE(entry.value("supportsEngineFormat"), QJsonValue(true));
            QCOMPARE(entry.value("engineFormat").toObject().value("sampleRate"), QJsonValue(48000));
            QCOMPARE(entry.value("roleKnown"), QJsonValue(false));
            QVERIFY(entry.value("softwareEnumerated").isNull());
        }
        QCOMPARE(inventory.value("endpointService"), QJsonValue(false));
        QVERIFY(!inventory.contains("systemIngress"));
        QCOMPARE(chooseAutomaticInput(inventory, true), QString());
    }

    void theProgramListsTheNullSinkAndTheRemappedSource()
    {
        // The program reads the server itself: ids are its endpoint ids, the devices it makes itself
        // are software devices, and the sink's monitor is no input.
        const fixture::EngineRun run = runEngine({QStringLiteral("--list-devices")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QJsonObject inventory = QJsonDocument::fromJson(run.out).object();
        const QByteArray sinkId = QByteArray("pulse:sink:") + PulseAudioTestServer::kSinkName;
        const QByteArray sourceId = QByteArray("pulse:source:") + PulseAudioTestServer::kSourceName;
        const QJsonObject sink = entryWithNativeId(inventory, "outputs", sinkId.constData());
        const QJsonObject source = entryWithNativeId(inventory, "inputs", sourceId.constData());
        QVERIFY2(!sink.isEmpty() && !source.isEmpty(), QJsonDocument(inventory).toJson().constData());
        QCOMPARE(source.value("id").toString(), QString::fromLatin1(sourceId.toBase64()));
        QCOMPARE(sink.value("id").toString(), QString::fromLatin1(sinkId.toBase64()));
        for (const QJsonObject &entry : {sink, source}) {
            QCOMPARE(entry.value("supportsEngineFormat"), QJsonValue(true));
            QCOMPARE(entry.value("engineFormat").toObject().value("sampleRate"), QJsonValue(48000));
            QCOMPARE(entry.value("softwareEnumerated"), QJsonValue(true));
        }
        QCOMPARE(inventory.value("inputs").toArray().size(), 1);
        QCOMPARE(chooseAutomaticInput(inventory, true), QString());
        QCOMPARE(inventory.value("endpointService"), QJsonValue(false));
    }

    void probesTwoSecondsOfATone()
    {
        const QString player = QStandardPaths::findExecutable(QStringLiteral("pacat"));
        if (player.isEmpty())
            ZOLV_SKIP_WITHOUT_SERVICE(QStringLiteral("pacat is not installed"));
        QProcess playback;
        playback.start(player, {QStringLiteral("--playback"), QStringLiteral("--device=") + PulseAudioTestServer::kSinkName,
                                QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                                QStringLiteral("--raw")});
        QVERIFY(playback.waitForStarted());
        playback.write(tone(12.0));
        playback.closeWriteChannel();
        QTest::qWait(300);

        // A loaded machine may start the playback late: probe again while only silence came.
        const QString id = QString::fromLatin1((QByteArray("pulse:source:") + PulseAudioTestServer::kSourceName).toBase64());
        fixture::EngineRun run;
        for (int attempt = 0; attempt < 3; ++attempt) {
            run = runEngine({QStringLiteral("--probe-input"), id});
            if (QJsonDocument::fromJson(run.out).object().value("nonZeroFrames").toDouble() > 0)
                break;
        }
        const QByteArray out = run.out + run.err;
        playback.kill();
        playback.waitForFinished();
        const QJsonObject result = QJsonDocument::fromJson(run.out).object();
        QVERIFY2(run.exitCode == 0, out.constData());
        QCOMPARE(result.value("ok"), QJsonValue(true));
        QCOMPARE(result.value("inputId").toString(), id);
        QCOMPARE(result.value("outputOpened"), QJsonValue(false));
        QCOMPARE(result.value("recorded"), QJsonValue(false));
        QCOMPARE(result.value("meterSampleRate").toInt(), kRate);
        QCOMPARE(result.value("audioError").toInt(), 0);
        QCOMPARE(result.value("overflow"), QJsonValue(false));
        QVERIFY(!result.contains("error"));
        // Never more than two seconds at 48000 Hz and the source's last buffer. How much of the 96,000
        // frames arrives is the server's business: a private server on a loaded machine delivers its
        // monitor slower than real time.
        const double frames = result.value("frames").toDouble();
        qInfo("frames metered in two seconds: %.0f", frames);
        QVERIFY2(frames > 0 && frames <= 2 * kRate + 1024, out.constData());
        const double elapsedMs = result.value("elapsedMs").toDouble();
        QVERIFY2(elapsedMs >= 2000 && elapsedMs < 10000, out.constData());
        // A sine of amplitude 0.5 peaks at 0.5 and has an RMS of 0.5 / sqrt(2) over the frames that
        // carry it; a loaded server may leave gaps of silence, which the RMS averages in.
        const double nonZeroFrames = result.value("nonZeroFrames").toDouble();
        QVERIFY2(nonZeroFrames > 0 && nonZeroFrames <= frames, out.constData());
        QVERIFY2(std::abs(result.value("peak").toDouble() - kToneAmplitude) < 0.02, out.constData());
        const double expectedRms = kToneAmplitude / std::sqrt(2.0) * std::sqrt(nonZeroFrames / frames);
        QVERIFY2(std::abs(result.value("rms").toDouble() - expectedRms) < 0.03, out.constData());
    }
};

} // namespace test_device_discovery_pulse

QTEST_GUILESS_MAIN(test_device_discovery_pulse::TestDeviceDiscoveryPulse)
#include "test_device_discovery_pulse.moc"
