#pragma once

#include "core/audio/engine/rings/bulk_ring.h"
#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/rings/sinc_resampler.h"

#include <QAudioFormat>
#include <QIODevice>

#include <atomic>
#include <cstdint>

namespace zolv::engine {

// A read-only device that plays 48000 Hz interleaved stereo float frames into a Qt audio stream of
// another rate and layout (Float or Int16, one or two channels). The engine side pushes frames
// into a 32,768-frame ring; the reader takes device frames resampled with a drift correction that
// holds the ring near 1024 frames. A read never fails or blocks: missing frames are silence and
// count as underruns. While the creator's stop flag holds true the device drops what is buffered
// and outputs silence. Nothing takes a lock, waits or allocates after construction.
//
// Thread use: the constructor and destructor on the owner's thread; push on the one producer
// thread; readData (through QIODevice::read or a pulling QAudioSink) on the one consumer thread;
// resetPending, the stop flag, overflowed, underruns and the counters from any thread.
class Output final : public QIODevice {
public:
    // Keeps the format as given and the stop flag pointer (null: never stopped). Open ReadOnly |
    // Unbuffered from here to its destruction.
    Output(const QAudioFormat &format, const std::atomic<bool> *stopFlag);
    ~Output() override;

    bool isSequential() const override;
    qint64 bytesAvailable() const override;

    // Appends n stereo frames; false (nothing stored, overflowed set) when they do not fit.
    bool push(const float *frames, std::uint64_t n);

    // Bytes ever pushed and ever consumed.
    std::uint64_t writeCount() const { return 8 * ring.writePosition.load(std::memory_order_acquire); }
    std::uint64_t readCount() const { return 8 * ring.readPosition.load(std::memory_order_acquire); }

    std::atomic<bool> overflowed{false};     // set when a push did not fit; never cleared here
    std::atomic<std::uint64_t> underruns{0}; // device frames produced as silence for want of input
    QAudioFormat format;
    const std::atomic<bool> *stopFlag = nullptr;
    StereoFifo<kStreamDeviceRingFrames> ring;
    SincResampler resampler;
    std::atomic<bool> resetPending{false}; // set by owners: the next read empties the ring

    // Always returns maxLength. A read of 0 bytes only applies a pending reset or the stop flag.
    qint64 readData(char *data, qint64 maxLength) override;
    // Not writable (frames come in through push): always -1.
    qint64 writeData(const char *data, qint64 length) override;

private:
    bool stopped() const;
    void dropBuffered();
    void writeDeviceFrame(const float *frame, char *to) const;

    int bytesPerFrame_ = 0; // 0 for a layout the device cannot write: it then outputs silence
};

} // namespace zolv::engine
