#pragma once

// The audio thread's side of the shared rings: cuts bursts into quanta for the input ring and plays
// the worker's answers from the output ring a fixed latency later.
#include "plugins/isolation/isolated_plugin.h"
#include "plugins/shared/worker_channel.h"

#include <atomic>
#include <cstdint>

namespace zolv::plugins {

struct IsolatedPlugin::Transport {
    Transport(std::uint32_t rate, std::uint32_t burst, std::uint32_t quantum);

    // The audio thread's pass over one burst: 0 delivered, 1 late, 2 wait, 3 failed (silenced).
    int process(const WorkerBlock &header, const float *main, const float *sidechain, float *out,
                std::uint64_t frames);
    // Before a resume, while no process call can run.
    void reset();
    // A copy of the counters taken while no pass ran.
    struct Snapshot {
        std::uint32_t state = 1;
        std::uint64_t submittedBlocks = 0, lateBlocks = 0, dueBlocks = 0, missedCallbacks = 0, staleBlocks = 0,
                      callbackCount = 0;
        bool lastCallbackGap = false;
        std::uint64_t guard = 0;
        bool consistent = false;
    };
    Snapshot snapshot() const;
    // Takes the transport out of the audio path when no pass ran or runs since the snapshot whose
    // guard word this is: every later pass returns 2 untouched. True on success.
    bool detach(std::uint64_t snapshotGuard);

    static constexpr std::uint64_t kPassBit = 1;
    static constexpr std::uint64_t kDetachedBit = std::uint64_t(1) << 63;

    std::uint32_t sampleRate;
    std::uint32_t maxBurstFrames;
    std::uint32_t quantumFrames;
    std::uint32_t latencyFrames;
    std::atomic<std::uint64_t> guard{0};
    std::atomic<std::uint32_t> state{1};
    std::atomic<std::uint64_t> submittedBlocks{0}, lateBlocks{0}, dueBlocks{0}, missedCallbacks{0}, staleBlocks{0},
        callbackCount{0};
    std::atomic<bool> lastCallbackGap{false};
    std::uint64_t frameCounter = 0;
    std::uint64_t nextInputSequence = 1;
    std::uint64_t expectedOutputSequence = 1;
    alignas(64) unsigned char inputStaging[kWorkerSlotSize] = {};
    alignas(64) unsigned char outputStaging[kWorkerSlotSize] = {};
    std::uint32_t stagingPosition = 0;
    bool outputMissing = false;

private:
    void silence(float *out, std::uint64_t frames) const;
    int hold(const WorkerBlock &header, float *out, std::uint64_t frames);
};

} // namespace zolv::plugins
