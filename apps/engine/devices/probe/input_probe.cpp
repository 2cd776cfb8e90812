/*
 * Opens one input, measures what it delivers for about two seconds and returns the figures as
 * JSON. The id is resolved to a Qt device, a format is chosen for it, and a QAudioSource writes
 * into a Capture from which a poll timer pulls stereo frames into the meter. A local event loop
 * runs the timers and the state handler until the deadline or a device error. The rest is drained
 * once the source has stopped, and failureText then turns the meter into the verdict.
 */
#include "apps/engine/devices/probe/input_probe.h"

#include "apps/engine/devices/discovery/device_discovery.h"
#include "apps/engine/devices/discovery_sources/qt_audio_device_list.h"
#include "core/audio/engine/stream_devices/capture_device.h"
#include "platform/host/discovery_selection.h"

#include <QAudioSource>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMediaDevices>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace zolv::engine {

namespace {

constexpr int kProbeMs = 2000;
// At 48000 Hz, 1024 frames last about 21 ms, so a poll each 5 ms empties the capture about four
// times in that span.
constexpr int kMeterPollMs = 5;
constexpr int kMeterSampleRate = 48000;
constexpr int kSourceBufferFrames = 1024;
constexpr std::uint64_t kPullFrames = 1024;

// What the probe's slots have seen so far.
struct InputProbeMeter
{
    float peak = 0.0f;
    // Holds the squares of both channels, hence the division by twice the frame count for the RMS.
    // A float total would lose small squares over some 96000 frames.
    double sumOfSquares = 0.0;
    quint64 nonZeroFrames = 0;
    quint64 frames = 0;
    int audioError = 0;

    // Pulls until the capture yields nothing.
    void drain(Capture &capture)
    {
        float stereo[kPullFrames * 2];
        for (;;) {
            const std::uint64_t count = capture.pull(stereo, kPullFrames, false);
            if (count == 0)
                return;
            for (std::uint64_t frame = 0; frame < count; ++frame) {
                const float left = stereo[frame * 2];
                const float right = stereo[frame * 2 + 1];
                peak = std::max({peak, std::fabs(left), std::fabs(right)});
                sumOfSquares += double(left) * left + double(right) * right;
                // A frame counts once if either channel carries signal, so this count never
                // exceeds the number of frames.
                if (left != 0.0f || right != 0.0f)
                    ++nonZeroFrames;
                ++frames;
            }
        }
    }
};

// The order sets the priority: a device error comes first because it also explains why no frames
// came. Empty text means the probe passed. Silence passes too: frames of zeros give ok with
// nonZeroFrames at 0.
QString failureText(const InputProbeMeter &meter, bool overflow)
{
    if (meter.audioError != 0)
        return QStringLiteral("输入采集失败，QtAudio 错误码：%1").arg(meter.audioError);
    if (meter.frames == 0)
        return QStringLiteral("设备已打开，但两秒内没有收到输入帧");
    if (overflow)
        return QStringLiteral("诊断采集缓冲溢出");
    return {};
}

} // namespace

QAudioDevice findAudioDeviceByBase64Id(const QList<QAudioDevice> &devices, const QString &id)
{
    // On the sound server the inventory names a device by its endpoint id, which is Qt's id (the
    // server's device name) behind the flow's prefix.
    for (const QAudioDevice &device : devices) {
        const QByteArray prefix = device.mode() == QAudioDevice::Input ? QByteArrayLiteral("pulse:source:")
                                                                        : QByteArrayLiteral("pulse:sink:");
        if (QString::fromLatin1(device.id().toBase64()) == id || QString::fromLatin1((prefix + device.id()).toBase64()) == id)
            return device;
    }
    return {};
}

QJsonObject probeInput(const QString &deviceId)
{
    const QList<QAudioDevice> inputs =
        platform::host::regressionDiscoveryInstalled() ? QList<QAudioDevice>() : QMediaDevices::audioInputs();
    const QAudioDevice device = findAudioDeviceByBase64Id(inputs, deviceId);
    // The result starts out as a failure, so an early return only has to add its error. Such a
    // result has no meter keys.
    QJsonObject result{{QStringLiteral("ok"), false},
                       {QStringLiteral("inputId"), deviceId},
                       {QStringLiteral("outputOpened"), false},
                       {QStringLiteral("recorded"), false}};
    if (device.isNull()) {
        result.insert(QStringLiteral("error"), QStringLiteral("指定输入设备不存在，未采集任何音频"));
        return result;
    }
    const DeviceFormat format = chooseEngineFormat(listedAudioDevice(device));
    result.insert(QStringLiteral("name"), device.description());
    result.insert(QStringLiteral("format"), describeAudioFormat(format));
    if (!format.isValid()) {
        result.insert(QStringLiteral("error"), QStringLiteral("输入设备不支持 44.1/48 kHz Float/Int16 格式"));
        return result;
    }

    const QAudioFormat qtFormat = qtAudioFormat(format);
    // Declared before the source, so that the source, which writes into it, is destroyed first.
    Capture capture(qtFormat);
    QAudioSource source(device, qtFormat);
    // The size is in bytes: stereo Float gives 1024 * 4 * 2 = 8192.
    source.setBufferSize(kSourceBufferFrames * qtFormat.bytesPerSample() * qtFormat.channelCount());
    InputProbeMeter meter;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(kMeterPollMs);
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer); // a coarse timer may end the two seconds early
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] { meter.drain(capture); });
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&source, &QAudioSource::stateChanged, &loop, [&](QAudio::State state) {
        // A stop without an error is not a failure; only a stop with one ends the wait early.
        if (state == QAudio::StoppedState && source.error() != QAudio::NoError) {
            meter.audioError = int(source.error());
            loop.quit();
        }
    });

    QElapsedTimer elapsed;
    elapsed.start();
    source.start(&capture);
    // An error during start could call quit before exec runs, and that quit would be lost.
    // Checking here avoids entering the loop at all.
    if (source.error() == QAudio::NoError) {
        poll.start();
        deadline.start(kProbeMs);
        loop.exec();
    } else {
        meter.audioError = int(source.error());
    }
    poll.stop();
    // Disconnected before stop, so that stopping the source cannot write an error into the meter
    // through the state handler.
    source.disconnect(&loop);
    source.stop();
    // Takes in the frames that arrived after the last poll.
    meter.drain(capture);
    // Includes the opening, the stop and the last drain, so it can exceed 2000.
    const qint64 elapsedMs = elapsed.elapsed();

    const bool overflow = capture.overflowed.load();
    result.insert(QStringLiteral("frames"), double(meter.frames));
    result.insert(QStringLiteral("meterSampleRate"), kMeterSampleRate);
    result.insert(QStringLiteral("nonZeroFrames"), double(meter.nonZeroFrames));
    result.insert(QStringLiteral("peak"), double(meter.peak));
    // One frame of 0.6 and 0.8 sums to 0.36 + 0.64 = 1.0, and the root of 1.0 / 2 is about 0.707.
    // Without frames the result is 0 instead of a division by zero.
    result.insert(QStringLiteral("rms"), meter.frames == 0 ? 0.0 : std::sqrt(meter.sumOfSquares / (2.0 * double(meter.frames))));
    result.insert(QStringLiteral("elapsedMs"), double(elapsedMs));
    result.insert(QStringLiteral("audioError"), meter.audioError);
    result.insert(QStringLiteral("overflow"), overflow);
    const QString failure = failureText(meter, overflow);
    result.insert(QStringLiteral("ok"), failure.isEmpty());
    if (!failure.isEmpty())
        result.insert(QStringLiteral("error"), failure);
    return result;
}

} // namespace zolv::engine
