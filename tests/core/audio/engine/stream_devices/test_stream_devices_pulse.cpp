/*
 * Sends a generated tone through an output device and checks that it returns through a capture
 * device at the expected level. The test thread is producer and consumer at once: a timer keeps
 * the Output's queue topped up, while a loop drains the Capture into one growing record. The Qt
 * sink and source move the audio between those queues and the server. The queue is filled before
 * the sink starts, and levels are measured only after timer, source and sink have stopped.
 */
#include "core/audio/engine/stream_devices/capture_device.h"
#include "core/audio/engine/stream_devices/output_device.h"

#include "fixtures/pulse_audio_server.h"
#include "fixtures/test_services.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QAudioSource>
#include <QMediaDevices>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace test_stream_devices_pulse {

using namespace zolv::engine;

namespace {

constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.5;
// 480 frames are 10 ms at 48 kHz, twice the feeder's 5 ms period.
constexpr std::uint64_t kTopUpFrames = 480;
// The Output is kept this full, so that the sink never starves while the test thread is busy.
constexpr std::uint64_t kQueuedFrames = 4800;
constexpr int kReturnTimeoutMs = 10000;

// Returns a null device when no id matches, which the callers detect with isNull().
QAudioDevice findDevice(const QList<QAudioDevice> &devices, const char *name)
{
    for (const QAudioDevice &device : devices)
        if (device.id() == QByteArray(name))
            return device;
    return {};
}

QAudioFormat makeFormat(QAudioFormat::SampleFormat sampleFormat)
{
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(2);
    format.setSampleFormat(sampleFormat);
    return format;
}

} // namespace

// Plays a tone through an Output into the test server's null sink and records it back through a
// Capture on the remapped monitor: the whole Qt Multimedia path with the server's real timing.
class TestStreamDevicesPulse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        if (!server_.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(QStringLiteral("no PulseAudio test server: %1").arg(error));
    }

    void cleanupTestCase() { server_.stop(); }

    void toneComesBackAtItsLevel()
    {
        QMediaDevices devices;
        QAudioDevice sinkDevice;
        QAudioDevice sourceDevice;
        // The comma expression assigns and then tests, so each retry looks up the device list
        // afresh until the sink appears or 3 seconds have passed.
        QTRY_VERIFY_WITH_TIMEOUT(
            (sinkDevice = findDevice(QMediaDevices::audioOutputs(), zolv::testing::PulseAudioTestServer::kSinkName),
             !sinkDevice.isNull()),
            3000);
        QTRY_VERIFY_WITH_TIMEOUT((sourceDevice = findDevice(QMediaDevices::audioInputs(),
                                                            zolv::testing::PulseAudioTestServer::kSourceName),
                                  !sourceDevice.isNull()),
                                 3000);

        // 16-bit stereo output as the endpoint transport uses it; a default-format capture.
        std::atomic<bool> stop{false};
        // The Output is given the address of `stop`, which is declared earlier and so is destroyed
        // after it.
        auto output = std::make_unique<Output>(makeFormat(QAudioFormat::Int16), &stop);
        auto capture = std::make_unique<Capture>(QAudioFormat());
        // Counts on across calls of topUp, so the sine keeps its phase from one pushed block to
        // the next.
        std::uint64_t toneFrame = 0;
        std::vector<float> block(2 * kTopUpFrames);
        auto topUp = [&] {
            // Dividing the counter difference by 8 gives the queued frames. From an empty queue,
            // ten pushes of 480 frames reach 4800, or 100 ms.
            while ((output->writeCount() - output->readCount()) / 8 < kQueuedFrames) {
                for (std::uint64_t i = 0; i < kTopUpFrames; ++i, ++toneFrame) {
                    const float value = float(kToneAmplitude *
                                              std::sin(2.0 * std::numbers::pi * kToneHz * double(toneFrame) / 48000.0));
                    block[2 * i] = value;
                    block[2 * i + 1] = value;
                }
                // QVERIFY returns from the lambda only: a failed push marks the test as failed and
                // ends this top-up, but the test function runs on.
                QVERIFY(output->push(block.data(), kTopUpFrames));
            }
        };
        topUp();
        QTimer feeder;
        QObject::connect(&feeder, &QTimer::timeout, this, topUp);
        // The timer fires only while the event loop runs, which happens inside the qWait() of the
        // collecting loop.
        feeder.start(5);

        // Sink and source are declared after the devices they work on, so they are destroyed
        // first.
        QAudioSink sink(sinkDevice, output->format);
        QAudioSource source(sourceDevice, capture->format);
        sink.start(output.get());
        source.start(capture.get());

        // Collect until a stretch of steady tone has come back, well after its onset. A fresh null
        // sink renders its first two seconds at once, so the tone takes about that long to return.
        std::vector<float> recorded;
        std::vector<float> pulled(2 * 1024);
        std::size_t onset = 0;
        bool onsetSeen = false;
        const std::size_t settleFrames = 4800;
        // 9600 frames are 200 ms, exactly 88 periods of 440 Hz, so no partial period skews the
        // RMS.
        const std::size_t measuredFrames = 9600;
        QDeadlineTimer deadline(kReturnTimeoutMs);
        while (!deadline.hasExpired() && (!onsetSeen || recorded.size() / 2 < onset + settleFrames + measuredFrames)) {
            QTest::qWait(10);
            std::uint64_t got = 0;
            while ((got = capture->pull(pulled.data(), 1024, false)) > 0) {
                for (std::uint64_t i = 0; i < got; ++i) {
                    // The threshold is a tenth of the tone's amplitude, and only the left channel
                    // is looked at.
                    if (!onsetSeen && std::fabs(pulled[2 * i]) > 0.05f) {
                        onsetSeen = true;
                        // The pulled frames are not in the record yet, so its length plus `i` is
                        // the absolute frame: with 2048 recorded and i = 10 the onset is 2058.
                        // Appending before this scan would shift the onset.
                        onset = recorded.size() / 2 + i;
                    }
                }
                recorded.insert(recorded.end(), pulled.begin(), pulled.begin() + std::ptrdiff_t(2 * got));
            }
        }
        feeder.stop();
        source.stop();
        sink.stop();
        QVERIFY2(onsetSeen, "the tone never came back through the capture device");
        QVERIFY2(recorded.size() / 2 >= onset + settleFrames + measuredFrames, "too little audio came back in time");
        QVERIFY(!capture->overflowed.load());
        QVERIFY(!output->overflowed.load());

        double leftSum = 0.0;
        double rightSum = 0.0;
        const std::size_t first = onset + settleFrames;
        for (std::size_t i = first; i < first + measuredFrames; ++i) {
            leftSum += double(recorded[2 * i]) * double(recorded[2 * i]);
            rightSum += double(recorded[2 * i + 1]) * double(recorded[2 * i + 1]);
        }
        const double leftRms = std::sqrt(leftSum / measuredFrames);
        const double rightRms = std::sqrt(rightSum / measuredFrames);
        // A sine's RMS is its amplitude over the square root of 2, here about 0.354, so 0.324 to
        // 0.384 passes.
        const double expectedRms = kToneAmplitude / std::sqrt(2.0);
        QVERIFY2(std::fabs(leftRms - expectedRms) < 0.03, qPrintable(QString::number(leftRms)));
        QVERIFY2(std::fabs(rightRms - expectedRms) < 0.03, qPrintable(QString::number(rightRms)));
    }

private:
    zolv::testing::PulseAudioTestServer server_;
};

} // namespace test_stream_devices_pulse

QTEST_GUILESS_MAIN(test_stream_devices_pulse::TestStreamDevicesPulse)
#include "test_stream_devices_pulse.moc"
