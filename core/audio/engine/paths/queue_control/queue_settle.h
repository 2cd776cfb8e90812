#pragma once

#include <cstdint>

namespace zolv::engine {

// Where a device queue stands after a prime, a stall or a change of its target: the mean of the
// levels its consumer finds over half a second. What that mean stands above the target by more
// than a millisecond is excess that the drift law would otherwise work off at its 2000 ppm limit
// for ten seconds and more (and overshoot after, its integral wound up meanwhile); the consumer
// skips it at once instead (crossfadeSkip).
//
// Thread use: the one thread that consumes the queue. No allocation.
class QueueSettle
{
public:
    static constexpr double kWatchSeconds = 0.5;
    static constexpr double kSlackSeconds = 0.001;

    // Starts a watch: `consumedRate` counts the frames of observe, `queueRate` those of the queue;
    // `extraSlackFrames` (queue frames) is what the queue may stand above its target besides the
    // slack without being excess (a queue that primes with a producer's block on top of it).
    void arm(std::uint32_t consumedRate, std::uint32_t queueRate, std::uint64_t extraSlackFrames = 0);
    void disarm() { watching = false; }
    bool armed() const { return watching; }
    // One consumer step that found `queued` frames against `target` and consumed `frames`. Once
    // the watch is over: the frames to skip (0 when the mean stood within the slack), and the watch
    // ends. Before that: 0.
    std::uint64_t observe(std::uint64_t queued, std::uint64_t target, std::uint64_t frames);
    // Once a watch is over: what its mean stood above the target (below it: negative), in frames.
    double meanExcessFrames() const { return meanExcess; }

private:
    bool watching = false;
    double levelSum = 0.0;
    std::uint64_t watchedFrames = 0;
    std::uint64_t watchFrames = 0;
    double slackFrames = 0.0;
    double meanExcess = 0.0;
};

} // namespace zolv::engine
