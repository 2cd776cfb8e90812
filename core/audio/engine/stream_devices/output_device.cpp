/*
 * Buffers the engine's 48000 Hz frames and resamples them to the device's rate and layout when the
 * device reads. The ring and the resampler are emptied on the reading thread alone: other threads
 * ask for it through resetPending or the stop flag, which readData looks at before it takes any
 * frames. The fill of the ring at the start of a read sets the ratio for that whole read.
 */
#include "core/audio/engine/stream_devices/output_device.h"

#include "core/audio/engine/stream_devices/stream_device_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::engine {

namespace {

// The layouts that writeDeviceFrame can encode; for others the frame size stays 0, which readData
// takes as the sign to output silence.
bool writableLayout(const QAudioFormat &format)
{
    const bool sampleFormatServed =
        format.sampleFormat() == QAudioFormat::Float || format.sampleFormat() == QAudioFormat::Int16;
    return sampleFormatServed && (format.channelCount() == 1 || format.channelCount() == 2) &&
           format.sampleRate() > 0;
}

} // namespace

Output::Output(const QAudioFormat &deviceFormat, const std::atomic<bool> *stop)
    : format(deviceFormat), stopFlag(stop),
      bytesPerFrame_(writableLayout(deviceFormat) ? streamBytesPerFrame(deviceFormat) : 0)
{
    // A layout the device cannot write keeps a neutral table; it only ever outputs silence.
    const int deviceRate = format.sampleRate() > 0 ? format.sampleRate() : int(kEngineSampleRate);
    initSincResampler(resampler, kEngineSampleRate, std::uint32_t(deviceRate));
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

Output::~Output() = default;

bool Output::isSequential() const
{
    return true;
}

qint64 Output::bytesAvailable() const
{
    // The added headroom does not depend on the ring, so a reader that asks first is told there is
    // data even when the ring is dry.
    return QIODevice::bytesAvailable() + kOutputReadableHeadroomBytes;
}

qint64 Output::writeData(const char *, qint64)
{
    return -1;
}

bool Output::push(const float *frames, std::uint64_t n)
{
    // The length test comes first, so an oversized n never reaches the ring or the narrowing cast.
    // Each pair of floats is taken as one StereoFrame.
    if (n > kStreamDeviceRingFrames || !ring.write(reinterpret_cast<const StereoFrame *>(frames), std::size_t(n))) {
        overflowed.exchange(true, std::memory_order_acq_rel);
        return false;
    }
    return true;
}

bool Output::stopped() const
{
    return stopFlag != nullptr && stopFlag->load(std::memory_order_acquire);
}

void Output::dropBuffered()
{
    ring.dropQueued();
    resetSincResampler(resampler);
}

void Output::writeDeviceFrame(const float *frame, char *to) const
{
    const float left = std::clamp(frame[0], -1.0f, 1.0f);
    const float right = std::clamp(frame[1], -1.0f, 1.0f);
    const bool mono = format.channelCount() == 1;
    // Mono averages the unclamped channels and clamps the result: 1.5 and -0.5 give 0.5, where
    // clamping first would give 0.25.
    const float values[2] = {mono ? std::clamp((frame[0] + frame[1]) * 0.5f, -1.0f, 1.0f) : left, right};
    for (int channel = 0; channel < format.channelCount(); ++channel) {
        if (format.sampleFormat() == QAudioFormat::Float) {
            std::memcpy(to + channel * 4, &values[channel], 4);
        } else {
            // The factor 32767 keeps both ends in range: 1 gives 32767 and -1 gives -32767. 0.5
            // gives 16383.5, which rounds to 16384.
            const auto sample = std::int16_t(std::lroundf(values[channel] * 32767.0f));
            std::memcpy(to + channel * 2, &sample, 2);
        }
    }
}

qint64 Output::readData(char *data, qint64 maxLength)
{
    if (maxLength < 0)
        return -1;
    // The exchange takes the request exactly once; one that arrives later in this read waits for
    // the next.
    if (resetPending.exchange(false, std::memory_order_acq_rel))
        dropBuffered();
    // This branch also keeps a frame size of 0 away from the division below.
    if (stopped() || bytesPerFrame_ == 0) {
        dropBuffered();
        std::memset(data, 0, std::size_t(maxLength));
        return maxLength;
    }
    // With 8-byte frames, a read of 1003 bytes makes 125 frames; the last 3 bytes are zeroed at
    // the end.
    const qint64 frames = maxLength / bytesPerFrame_;
    const double ratio = streamDriftRatio(ring.queued());
    auto takeInput = [this](float &left, float &right) {
        StereoFrame frame;
        if (!ring.read(&frame, 1))
            return false;
        left = frame.left;
        right = frame.right;
        return true;
    };
    for (qint64 i = 0; i < frames; ++i) {
        float frame[2] = {0.0f, 0.0f};
        // One output frame at a time, so that a dry ring yields silence for this frame only and
        // the phase waits for the next push.
        if (runSincResampler(resampler, takeInput, frame, 1, ratio) == 0)
            underruns.fetch_add(1, std::memory_order_relaxed);
        writeDeviceFrame(frame, data + i * bytesPerFrame_);
    }
    // The flag may have been raised during the loop. The frames already written are then
    // overwritten, so that this read is silent too and not only the next one.
    if (stopped()) {
        dropBuffered();
        std::memset(data, 0, std::size_t(maxLength));
        return maxLength;
    }
    std::memset(data + frames * bytesPerFrame_, 0, std::size_t(maxLength - frames * bytesPerFrame_));
    return maxLength;
}

} // namespace zolv::engine
