#pragma once

#include <atomic>
#include <cstdint>

// The supply counters of the device paths that the status report shows: how an output path's
// software ring and an input device lane's ring were primed, trimmed, starved and corrected.
namespace zolv::engine {

// The last render packet of an output path that could not be filled completely.
struct OutputShortSupply {
    std::atomic<std::uint64_t> availableEngineFrames{0};
    std::atomic<std::uint64_t> consumedEngineFrames{0};
    std::atomic<std::uint64_t> requestedNativeFrames{0};
    std::atomic<std::uint64_t> packetRemainingNativeFrames{0};
    std::atomic<std::uint64_t> producedNativeFrames{0};
    std::atomic<std::uint64_t> queuedDriverFrames{0};
    std::atomic<std::uint64_t> lastPushEngineFrames{0};
    std::atomic<std::uint64_t> lastPushAgeUs{0};
    std::atomic<double> correctionPpm{0.0};
    std::atomic<std::uint64_t> nativePacketGapUs{0};
    std::atomic<std::uint64_t> previousNativePacketFrames{0};
    std::atomic<std::uint64_t> previousNativePacketGapUs{0};
};

// Supply counters of one output path, written by its render thread.
//
// Thread use: the render thread writes; the control thread reads single values.
struct OutputSupplyStats {
    std::atomic<double> ratio{1.0}; // the resampling ratio in force, 0.998..1.002
    std::atomic<std::uint64_t> rebufferCount{0};
    std::atomic<std::uint64_t> backlogTrimCount{0};
    std::atomic<std::uint64_t> backlogDroppedFrames{0};
    // What stood above the target when the queue primed, cut before it played.
    std::atomic<std::uint64_t> primeSkipCount{0};
    std::atomic<std::uint64_t> primeSkippedFrames{0};
    // What the settle watch after a prime or a stall found standing above the target, skipped crossfaded.
    std::atomic<std::uint64_t> settleSkipCount{0};
    std::atomic<std::uint64_t> settleSkippedFrames{0};
    std::atomic<std::uint64_t> primingSilentFrames{0};
    std::atomic<std::uint64_t> unattachedSilentFrames{0};
    std::atomic<std::uint64_t> starvedFrames{0};
    std::atomic<std::uint64_t> primingRequiredFrames{0};
    std::atomic<std::uint64_t> maxPrimingRequiredFrames{0};
    std::atomic<std::uint64_t> sharedHardResetCount{0};
    std::atomic<std::uint64_t> sharedSilentFlushCount{0};
    std::atomic<std::uint64_t> sharedDeferredRefillFrames{0};
    std::atomic<std::uint64_t> sharedDeferredRefillCount{0};
    OutputShortSupply lastShortSupply;
};

// What an input device lane did since it last primed.
struct InputSincePrime {
    std::atomic<std::uint64_t> elapsedUs{0};
    std::atomic<std::uint64_t> initialNativeFrames{0};
    std::atomic<std::uint64_t> initialEngineRequest{0};
    std::atomic<std::uint64_t> capturePackets{0};
    std::atomic<std::uint64_t> consumedNativeFrames{0};
    std::atomic<std::uint64_t> requestedEngineFrames{0};
    std::atomic<std::uint64_t> producedEngineFrames{0};
    std::atomic<std::uint64_t> initialCapturePackets{0};
};

// The last engine request an input device lane could not fill.
struct InputShortSupply {
    std::atomic<std::uint64_t> availableNativeFrames{0};
    std::atomic<std::uint64_t> consumedNativeFrames{0};
    std::atomic<std::uint64_t> requestedEngineFrames{0};
    std::atomic<std::uint64_t> producedEngineFrames{0};
    std::atomic<bool> scratchExhausted{false};
    std::atomic<double> correctionPpm{0.0};
    std::atomic<std::uint64_t> packetAgeUs{0};
    InputSincePrime sincePrime;
};

// Supply counters of one input device lane (a capture endpoint of an input plan), written by the
// engine thread as it gathers.
//
// Thread use: the engine thread writes; the control thread reads single values.
struct InputSupplyStats {
    std::atomic<std::uint64_t> rebufferCount{0};
    std::atomic<std::uint64_t> underrunFrames{0};
    std::atomic<std::uint64_t> primingFrames{0};
    std::atomic<std::uint64_t> backlogTrimCount{0};
    std::atomic<std::uint64_t> backlogDroppedFrames{0};
    // What stood above the target when the queue primed, cut before it played.
    std::atomic<std::uint64_t> primeSkipCount{0};
    std::atomic<std::uint64_t> primeSkippedFrames{0};
    // What the settle watch after a prime found standing above the target, skipped crossfaded.
    std::atomic<std::uint64_t> settleSkipCount{0};
    std::atomic<std::uint64_t> settleSkippedFrames{0};
    InputShortSupply lastShortSupply;
};

} // namespace zolv::engine
