#pragma once

#include <algorithm>
#include <cstdint>

namespace zolv::engine {

// What a device queue's target holds beyond its one-period start, learnt from the host: when the
// queue runs dry anyway, the lateness seen then (how late the producer's audio came, or what the
// queue lacked, whichever is more) is added, up to 20 ms; every minute without another underrun
// takes a millisecond off again, never below nothing. A stream opened anew starts from nothing.
//
// Frames are the queue's own (device frames for a capture queue, engine frames for a lane).
// Thread use: the one thread that consumes the queue. No allocation.
class QueueMargin
{
public:
    static constexpr double kCleanSeconds = 60.0;
    static constexpr double kLowerSeconds = 0.001;
    static constexpr double kLimitSeconds = 0.02;

    // A new stream at `rate` frames per second: nothing learnt yet.
    void reset(std::uint32_t rate);
    // An underrun after `latenessFrames` of lateness.
    void raise(std::uint64_t latenessFrames);
    // `frames` went by without an underrun; true when that lowered the margin.
    bool noteClean(std::uint64_t frames);
    // Holds no more than `frames` (what the queue has room for).
    void limit(std::uint64_t frames) { learnt = std::min(learnt, frames); }

    std::uint64_t frames() const { return learnt; }
    std::uint32_t queueRate() const { return rate; }

private:
    std::uint32_t rate = 0; // 0 until the first reset
    std::uint64_t learnt = 0;
    std::uint64_t cleanFrames = 0;
};

} // namespace zolv::engine
