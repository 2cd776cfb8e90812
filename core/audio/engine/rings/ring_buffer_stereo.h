#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace zolv::platform::host {
class Services;
}

namespace zolv::engine {

// The frame ring of one external source: a loopback capture thread writes interleaved stereo
// floats at 48000 Hz through ringCaptureSink, the source's renderer reads them on the engine thread
// through its SincResampler, pacing itself on the counters. The ring also measures what is offered
// (peaks of the last block, audible and dropped frames, the largest block) and, while its consumer
// has not attached yet (accepting false), only notes whether audible signal arrived.
// Invariant: 0 <= writeCount - readCount <= capacity; non-finite samples never enter storage.
//
// Thread use: write and the sink by the one capture thread; read by the one engine thread; the
// owner sets accepting and bumps epoch from its control thread; meters are read from any thread.
struct RingBufferStereo {
    // Made with zeroed storage and counters; `services` times the sink's waits.
    RingBufferStereo(std::uint64_t capacityFrames, bool accepting, platform::host::Services &services);

    // Offers n frames: stores as many as fit, in order, and returns that number; meters all n.
    // `capturedTicks`: the services' performance counter when the last of them was captured, 0
    // where the device does not tell it.
    std::uint64_t write(const float *frames, std::uint64_t n, std::int64_t capturedTicks = 0);
    // Copies exactly n frames out and consumes them; false (nothing copied) when fewer are buffered.
    bool read(float *frames, std::uint64_t n);
    std::uint64_t buffered() const;

    std::unique_ptr<float[]> storage; // 2 x capacity samples, frame i at i mod capacity
    const std::uint64_t capacity;
    std::atomic<std::uint64_t> writeCount{0};
    std::atomic<std::uint64_t> readCount{0};
    std::atomic<std::uint64_t> audibleFrames{0};
    std::atomic<std::uint64_t> droppedFrames{0};
    std::atomic<bool> accepting{false};
    // Of the last block offered.
    std::atomic<float> blockPeak{0.0f};
    std::atomic<float> peakLeft{0.0f};
    std::atomic<float> peakRight{0.0f};
    std::atomic<bool> signalSeen{false};
    std::atomic<std::uint64_t> largestWrite{0}; // counted up to one engine block
    // The services' performance counter when the last frames were stored (before they are counted).
    std::atomic<std::int64_t> lastWriteTicks{0};
    // When the last frames stored were captured (before they are counted); 0 where the device does
    // not tell it, or the write dropped frames.
    std::atomic<std::int64_t> lastCapturedTicks{0};
    std::atomic<std::uint64_t> epoch{0};        // bumped by the owner when it detaches the ring

    // Kept by the source's renderer between blocks.
    // Atomic words: the control side clears them too, and a status may read them at any time.
    struct RendererState {
        std::array<std::atomic<float>, 2> lastEmitted{};
        std::array<std::atomic<float>, 2> bridgeStart{};
        std::atomic<std::uint32_t> bridgeCountdown{0};
        std::uint64_t epochSeen = 0;
        std::atomic<std::uint64_t> skips{0};
        std::atomic<std::uint64_t> skippedFrames{0};
        std::atomic<std::uint64_t> settleSkips{0}; // where the fill settled above its target after a prime
        std::atomic<std::uint64_t> settleSkippedFrames{0};
        std::atomic<std::uint64_t> settleReplays{0}; // where it settled below: the reader stepped back
    } renderer;

    platform::host::Services &services;
};

// The frame callback that a loopback capture calls with each captured block (the ring is its
// context). While not accepting it only latches signalSeen; while accepting it waits up to 20 ms,
// in 250 microsecond steps on the capture thread's own timer, for room for the whole block, then
// writes (what still does not fit is dropped and counted). A block larger than the ring is written
// at once. Clearing accepting ends a wait and drops the block uncounted. `capturedTicks` as for write.
// Always returns true.
bool ringCaptureSink(void *ring, const float *frames, std::uint64_t n, std::int64_t capturedTicks = 0);

} // namespace zolv::engine
