// The Qt fallback path as a user hears it: a looping clip peaking at 0.125 (-18.06 dBFS) played by the sound
// board goes through the Runtime's pass into the monitor Output, which Qt's sink plays into the
// private server's null sink; its monitor, recorded as the server delivers it, holds the clip's level
// within 0.1 dB, and once "effectsStop" is answered nothing more of it is heard.

#include "../runtime/runtime_over_fakes.h"
#include "../sound_effects/clip_files.h"
#include "../sound_effects/prepared_cue.h"
#include "../sound_effects/sink_recorder.h"
#include "apps/engine/qt_path/qt_audio_path.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/sound_effects/sound_effect_loader.h"
#include "fixtures/pulse_audio_server.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <numbers>

namespace test_qt_audio_path_server {

using namespace zolv::engine;

namespace {

constexpr float kClipLevel = 0.125f;
constexpr std::size_t kMeasuredFrames = 24000; // half a second

QAudioDevice sinkNamed(const char *name)
{
    for (const QAudioDevice &device : QMediaDevices::audioOutputs())
        if (device.id() == QByteArray(name))
            return device;
    return {};
}

// Waits, running events, until `done` holds or `ms` passed.
bool runEventsFor(int ms, const std::function<bool()> &done)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (done())
            return true;
        QTest::qWait(10);
    }
    return done();
}

// The first frame at and after `from` whose left sample is louder than `floor`; -1 when none is.
qsizetype firstLoudFrame(const std::vector<float> &samples, qsizetype from, float floor)
{
    for (qsizetype frame = from; frame < qsizetype(samples.size() / 2); ++frame)
        if (std::fabs(samples[std::size_t(2 * frame)]) > floor)
            return frame;
    return -1;
}

// The tone's peak level, read from its mean square over whole cycles (a sine's peak is its RMS
// times the square root of 2), in dB of full scale.
double toneLevelDbfs(const std::vector<float> &samples, qsizetype firstFrame, std::size_t frames)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < 2 * frames; ++i) {
        const double sample = samples[std::size_t(2 * firstFrame) + i];
        sum += sample * sample;
    }
    return 20.0 * std::log10(std::sqrt(2.0 * sum / double(2 * frames)));
}

} // namespace

class TestQtAudioPathServer : public QObject
{
    Q_OBJECT

private:
    zolv::testing::PulseAudioTestServer m_server;
    QTemporaryDir m_folder;
    fixture::RuntimeOverFakes m_world;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(error), qPrintable(error));
        // Qt Multimedia reads the server's address at its first use, which comes after this.
        qputenv("PULSE_SERVER", m_server.address().toUtf8());
        qputenv("XDG_CACHE_HOME", m_folder.filePath(QStringLiteral("cache")).toUtf8());
        // One second of a 1 kHz tone at a peak of 0.125: a whole number of cycles, so it loops seamlessly.
        QVERIFY(zolv::testing::writeFloatWav(m_folder.filePath(QStringLiteral("level.wav")), 48000, [](std::int64_t frame) {
            return float(double(kClipLevel) * std::sin(2.0 * std::numbers::pi * 1000.0 * double(frame) / 48000.0));
        }));
    }

    void cleanupTestCase()
    {
        m_world.runtime.reset();
        m_server.stop();
    }

    void loopingClipIsHeardAtItsLevelUntilStopped()
    {
        QMediaDevices devices;
        QAudioDevice sinkDevice;
        QTRY_VERIFY_WITH_TIMEOUT((sinkDevice = sinkNamed(zolv::testing::PulseAudioTestServer::kSinkName), !sinkDevice.isNull()),
                                 5000);
        Runtime &runtime = m_world.make(m_folder.path(), {}, [](fixture::SeamFakes &fakes) {
            fakes.clipPlayback = std::make_unique<SoundEffectLoader>();
        });
        runtime.setAudioRunning(true);
        // The monitor mix passes the sound board at unity; no latch holds the outputs.
        zolv::session::MixSettings settings = runtime.mixSettings();
        settings.emergency = false;
        settings.monitor.effects = 1.0f;
        settings.monitor.master = 1.0f;
        QString error;
        QVERIFY2(ContractAccess::applyPanelScene(runtime, settings, error), qPrintable(error));
        ContractAccess::emergencyLatched(runtime) = false;

        QtAudioPath &path = ContractAccess::qtAudioPath(runtime);
        path.outputStop.store(false);
        path.moveMonitorOutput(std::make_unique<Output>(QtAudioPath::standardFormat(), &path.outputStop));
        auto sink = std::make_unique<QAudioSink>(sinkDevice, QtAudioPath::standardFormat());
        sink->start(path.monitorOutput());
        path.holdStreams(nullptr, std::move(sink), nullptr);

        const QString clip = m_folder.filePath(QStringLiteral("level.wav"));
        QVERIFY(runtime.executeCommand(QStringLiteral("effectPrepare"), {{"id", 1}, {"path", clip}}).value("ok").toBool());
        QVERIFY(runEventsFor(20000, [&] {
            return zolv::testing::preparedCue(runtime.buildStateSnapshot(), 1).value("status") == QLatin1String("ready");
        }));
        zolv::testing::SinkRecorder recorder;
        QVERIFY(recorder.start(m_server.address(), QStringLiteral("%1.monitor").arg(QLatin1String(zolv::testing::PulseAudioTestServer::kSinkName)),
                               m_folder.filePath(QStringLiteral("monitor.raw"))));
        const QJsonObject played =
            runtime.executeCommand(QStringLiteral("effect"), {{"id", 1}, {"path", clip}, {"loop", true}});
        QVERIFY2(played.value("ok").toBool(), qPrintable(played.value("error").toString()));

        // A stretch of the clip well after its onset: 0.2 s to settle, then half a second measured.
        qsizetype onset = -1;
        QVERIFY(runEventsFor(15000, [&] {
            const std::vector<float> &samples = recorder.recordedSoFar();
            if (onset < 0)
                onset = firstLoudFrame(samples, 0, 0.01f);
            return onset >= 0 && samples.size() / 2 >= std::size_t(onset) + 9600 + kMeasuredFrames;
        }));
        const std::vector<float> heard = recorder.recordedSoFar();
        const double level = toneLevelDbfs(heard, onset + 9600, kMeasuredFrames);
        QVERIFY2(std::fabs(level - 20.0 * std::log10(double(kClipLevel))) <= 0.1, qPrintable(QString::number(level)));

        QVERIFY(runtime.executeCommand(QStringLiteral("effectsStop"), {}).value("ok").toBool());
        // The output's next read drops what it queued (or already did): no pass has run since, so
        // the sink's block after the stop is silent.
        const Output &monitor = *path.monitorOutput();
        QVERIFY(monitor.resetPending.load() || monitor.writeCount() == monitor.readCount());
        const std::size_t stoppedAt = recorder.recordedSoFar().size() / 2;
        // What the server still held plays out; after that the sink's monitor stays silent.
        QVERIFY(runEventsFor(15000, [&] { return recorder.recordedSoFar().size() / 2 >= stoppedAt + 48000; }));
        const std::vector<float> after = recorder.recordedSoFar();
        QCOMPARE(firstLoudFrame(after, qsizetype(stoppedAt) + 24000, 1e-6f), qsizetype(-1));
        recorder.process.terminate();
        QVERIFY(recorder.process.waitForFinished(5000));
        ContractAccess::stopAudio(runtime);
    }
};

} // namespace test_qt_audio_path_server

QTEST_GUILESS_MAIN(test_qt_audio_path_server::TestQtAudioPathServer)
#include "test_qt_audio_path_server.moc"
