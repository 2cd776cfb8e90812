#pragma once

#include "platform/host/timing/services.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace zolv::engine {

// The hand-over of one external source's captured 48 kHz stereo frames from its capture thread
// (the one producer) to the engine thread (the one consumer). `written` and `read` only grow; the
// producer stores the samples before it advances `written`, the consumer takes them before it
// advances `read`, so the ring needs no lock. Every word another thread reads is atomic: a status
// or a decision may see a value one block old, never a torn one.
//
// Thread use: `write` and externalCaptureSink on the capture thread; the renderer fields on the
// engine thread; admission on the control thread; the counters from anywhere.
struct CaptureRing {
    static constexpr std::uint64_t kProcessCapacity = 4800;   // 0.1 s
    static constexpr std::uint64_t kEndpointCapacity = 9600;  // 0.2 s
    static constexpr std::uint64_t kLargestPacket = 1024;
    static constexpr float kSignalFloor = 1e-7f;
    static constexpr std::int32_t kBridgeFrames = 480;

    CaptureRing(std::uint64_t capacityFrames, bool admittedAtStart, platform::host::Services &services);
    CaptureRing(const CaptureRing &) = delete;
    CaptureRing &operator=(const CaptureRing &) = delete;

    // Copies what fits of a packet (non-finite samples as 0) and meters the whole packet; returns
    // the frames written.
    std::uint64_t write(const float *frames, std::uint64_t count);
    std::uint64_t buffered() const { return written.load(std::memory_order_acquire) - read.load(std::memory_order_acquire); }
    // The control side's withdrawal: the renderer drops everything it had from this admission.
    void withdrawAdmission();

    std::vector<float> samples; // interleaved; frame n in slot n mod capacity
    const std::uint64_t capacity;
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> read{0};
    std::atomic<std::uint64_t> nonZeroFrames{0};
    std::atomic<std::uint64_t> droppedFrames{0};
    std::atomic<bool> admitted;
    std::atomic<float> peak{0.0f};
    std::atomic<float> peakLeft{0.0f};
    std::atomic<float> peakRight{0.0f};
    std::atomic<bool> signalBeforeAdmission{false};
    std::atomic<std::uint64_t> largestPacket{0};
    std::atomic<std::uint64_t> generation{0};

    // Renderer fields (the bridge is also cleared by the control side while nothing renders).
    std::array<std::atomic<float>, 2> lastFrame{};
    std::array<std::atomic<float>, 2> bridgeFrom{};
    std::atomic<std::int32_t> bridgeRemaining{0};
    std::uint64_t seenGeneration = 0;
    std::atomic<std::uint64_t> trimCount{0};
    std::atomic<std::uint64_t> trimmedFrames{0};

    // Where the sink's back-pressure waits run (a virtual clock in tests).
    platform::host::Services &services;

    void clearBridge();
};

// The LoopbackCapture sink of every external source; `user` is its CaptureRing. Before admission it
// only notes whether signal arrived; once admitted it waits up to 20 ms (in 250 µs steps) for room,
// giving up at once when admission is withdrawn, then writes. Always true: the capture never stops
// on the ring's account.
bool externalCaptureSink(void *user, const float *frames, std::uint64_t count);

} // namespace zolv::engine
