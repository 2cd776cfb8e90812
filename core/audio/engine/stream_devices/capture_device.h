#pragma once

#include "core/audio/engine/rings/bulk_ring.h"
#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/rings/sinc_resampler.h"

#include <QAudioFormat>
#include <QIODevice>

#include <atomic>
#include <cstdint>

namespace zolv::engine {

// A write-only device that turns raw frames of a Qt audio stream (any rate, sample format and
// channel count; the first two channels are used) into 48000 Hz interleaved stereo float frames.
// A QAudioSource started on it in push mode, or another producer, writes device frames into a
// 256 KiB byte ring; the consumer pulls converted and resampled frames out of it. Nothing takes a
// lock, waits or allocates after construction.
//
// Thread use: the constructor and destructor on the owner's thread; writeData (through
// QIODevice::write) on the one producer thread; pull and discard on the one consumer thread;
// overflowed, writeCount and readCount from any thread.
class Capture final : public QIODevice {
public:
    // An unusable format (rate or channels not positive, unknown sample format) becomes 48000 Hz,
    // two channels, Float. The device is open WriteOnly | Unbuffered from here to its destruction.
    explicit Capture(const QAudioFormat &format);
    ~Capture() override;

    bool isSequential() const override;

    // Writes at most n stereo frames at 48000 Hz into out and returns how many; `correct` steers
    // the ring's fill with the drift ratio. Fewer than n when the ring runs dry, 0 when it is empty.
    std::uint64_t pull(float *out, std::uint64_t n, bool correct);
    // Drops everything buffered and the resampler's history.
    void discard();

    // Bytes ever written and ever consumed; buffered = writeCount - readCount.
    std::uint64_t writeCount() const { return ring.writePosition.load(std::memory_order_acquire); }
    std::uint64_t readCount() const { return ring.readPosition.load(std::memory_order_acquire); }

    // Not readable: always -1.
    qint64 readData(char *data, qint64 maxLength) override;
    // Stores all `length` bytes or, when they do not fit, nothing (overflowed is set); reports every
    // byte as written either way, whole frames or not.
    qint64 writeData(const char *data, qint64 length) override;

    ByteRing<kStreamDeviceRingBytes> ring;
    std::atomic<bool> overflowed{false}; // set when a write did not fit; never cleared here
    QAudioFormat format;
    SincResampler resampler;

private:
    // Takes one whole device frame as a stereo pair; false (nothing consumed) when none is buffered.
    bool takeFrame(float &left, float &right);
    float sampleValue(const std::uint8_t *bytes) const;

    int bytesPerSample_ = 0;
    int bytesPerFrame_ = 0;
};

} // namespace zolv::engine
