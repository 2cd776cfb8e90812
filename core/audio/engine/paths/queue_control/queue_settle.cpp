/*
 * Averages the levels found during one armed watch, then disarms itself and reports the excess
 * over the target once.
 */
#include "core/audio/engine/paths/queue_control/queue_settle.h"

#include <cmath>

namespace zolv::engine {

void QueueSettle::arm(std::uint32_t consumedRate, std::uint32_t queueRate, std::uint64_t extraSlackFrames)
{
    watching = true;
    meanExcess = 0.0;
    levelSum = 0.0;
    watchedFrames = 0;
    watchFrames = std::uint64_t(std::ceil(kWatchSeconds * double(consumedRate)));
    slackFrames = kSlackSeconds * double(queueRate) + double(extraSlackFrames);
}

std::uint64_t QueueSettle::observe(std::uint64_t queued, std::uint64_t target, std::uint64_t frames)
{
    if (!watching || frames == 0)
        return 0;
    // Weighted by frames consumed, so a long step counts for more than a short one.
    levelSum += double(queued) * double(frames);
    watchedFrames += frames;
    if (watchedFrames < watchFrames)
        return 0;
    watching = false;
    meanExcess = levelSum / double(watchedFrames) - double(target);
    // The slack only decides: a mean of 580 against 480 with slack 48 returns the full 100.
    return meanExcess > slackFrames ? std::uint64_t(meanExcess) : 0;
}

} // namespace zolv::engine
