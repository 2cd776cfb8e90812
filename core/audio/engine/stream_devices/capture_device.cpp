/*
 * Queues the raw bytes that a Qt audio source writes and turns them into 48000 Hz stereo float
 * frames on the reader's side. writeData does no conversion; pull asks takeFrame for one device
 * frame at a time, and takeFrame decodes it with sampleValue. The two threads meet in the byte
 * ring, while the resampler is touched by the consumer alone once the constructor is done.
 */
#include "core/audio/engine/stream_devices/capture_device.h"

#include "core/audio/engine/finite_samples.h"
#include "core/audio/engine/stream_devices/stream_device_format.h"

#include <cmath>
#include <cstring>

namespace zolv::engine {

namespace {

// The fallback replaces the request as a whole: 44100 Hz with an unknown sample format becomes
// 48000 Hz stereo Float. pull divides by the frame size, which would be 0 for an unknown format.
QAudioFormat usableCaptureFormat(const QAudioFormat &requested)
{
    if (requested.sampleRate() > 0 && requested.channelCount() > 0 &&
        requested.sampleFormat() != QAudioFormat::Unknown)
        return requested;
    QAudioFormat fallback;
    fallback.setSampleRate(int(kEngineSampleRate));
    fallback.setChannelCount(2);
    fallback.setSampleFormat(QAudioFormat::Float);
    fallback.setChannelConfig(QAudioFormat::ChannelConfigUnknown);
    return fallback;
}

} // namespace

// The sizes come from the member format, not from the request, so they match a fallback too;
// format must stay declared before them.
Capture::Capture(const QAudioFormat &requested)
    : format(usableCaptureFormat(requested)),
      bytesPerSample_(streamBytesPerSample(format.sampleFormat())),
      bytesPerFrame_(streamBytesPerFrame(format))
{
    initSincResampler(resampler, std::uint32_t(format.sampleRate()), kEngineSampleRate);
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

Capture::~Capture() = default;

bool Capture::isSequential() const
{
    return true;
}

qint64 Capture::readData(char *, qint64)
{
    return -1;
}

qint64 Capture::writeData(const char *data, qint64 length)
{
    if (length <= 0)
        return length < 0 ? -1 : 0;
    // A refused block is left out whole, so blocks of whole frames keep the ring aligned on the
    // frame boundaries that takeFrame counts on.
    if (!ring.write(reinterpret_cast<const std::uint8_t *>(data), std::size_t(length)))
        overflowed.exchange(true, std::memory_order_acq_rel);
    return length;
}

float Capture::sampleValue(const std::uint8_t *bytes) const
{
    switch (format.sampleFormat()) {
    case QAudioFormat::Float: {
        float value = 0.0f;
        std::memcpy(&value, bytes, sizeof value);
        return finiteOrZero(value);
    }
    case QAudioFormat::Int16: {
        std::int16_t value = 0;
        std::memcpy(&value, bytes, sizeof value);
        // -32768 gives exactly -1, 32767 just under 1.
        return float(value) * (1.0f / 32768.0f);
    }
    case QAudioFormat::Int32: {
        std::int32_t value = 0;
        std::memcpy(&value, bytes, sizeof value);
        // Scaled in double because a float cannot hold all 32-bit values; the final rounding turns
        // 2147483647 into 1.0.
        return float(double(value) * (1.0 / 2147483648.0));
    }
    case QAudioFormat::UInt8:
        // Unsigned 8-bit audio is centred on 128.
        return (float(bytes[0]) - 128.0f) * (1.0f / 128.0f);
    default:
        return 0.0f;
    }
}

bool Capture::takeFrame(float &left, float &right)
{
    if (ring.queued() < std::uint64_t(bytesPerFrame_))
        return false;
    // Only the first two channels are used; the rest of the frame is skipped.
    const int usedChannels = format.channelCount() >= 2 ? 2 : 1;
    // Room for two samples of the largest size, 4 bytes.
    std::uint8_t samples[8] = {};
    ring.read(samples, std::size_t(usedChannels * bytesPerSample_));
    // A six-channel Int16 frame has 12 bytes: 4 are read and 8 skipped. For mono and stereo this
    // skips 0.
    ring.skip(std::size_t(bytesPerFrame_ - usedChannels * bytesPerSample_));
    left = sampleValue(samples);
    right = usedChannels == 2 ? sampleValue(samples + bytesPerSample_) : left;
    return true;
}

std::uint64_t Capture::pull(float *out, std::uint64_t n, bool correct)
{
    // Without a rate change or drift correction, frames are decoded straight into out and the
    // resampler is bypassed.
    if (!correct && format.sampleRate() == int(kEngineSampleRate)) {
        std::uint64_t taken = 0;
        while (taken < n && takeFrame(out[2 * taken], out[2 * taken + 1]))
            ++taken;
        return taken;
    }
    // The fill is converted from bytes to frames and sampled once, so one ratio holds for the
    // whole pull.
    const double ratio = correct ? streamDriftRatio(ring.queued() / std::uint64_t(bytesPerFrame_)) : 1.0;
    return runSincResampler(
        resampler, [this](float &left, float &right) { return takeFrame(left, right); }, out, n, ratio);
}

void Capture::discard()
{
    // Both must go: history left in the resampler would mix old sound into the next frames.
    ring.dropQueued();
    resetSincResampler(resampler);
}

} // namespace zolv::engine
