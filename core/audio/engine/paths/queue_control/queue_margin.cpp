/*
 * Keeps a learnt margin in whole frames, which underruns raise up to a cap and full clean spells
 * lower step by step.
 */
#include "core/audio/engine/paths/queue_control/queue_margin.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine {

namespace {

std::uint64_t framesOf(double seconds, std::uint32_t rate)
{
    // Rounds up: a millisecond at 44100 Hz is 45 frames, so a positive rate never gives a step of
    // zero.
    return std::uint64_t(std::ceil(seconds * double(rate)));
}

} // namespace

void QueueMargin::reset(std::uint32_t queueRate)
{
    rate = queueRate;
    learnt = 0;
    cleanFrames = 0;
}

void QueueMargin::raise(std::uint64_t latenessFrames)
{
    learnt = std::min(learnt + latenessFrames, framesOf(kLimitSeconds, rate));
    cleanFrames = 0;
}

bool QueueMargin::noteClean(std::uint64_t frames)
{
    if (learnt == 0)
        return false;
    cleanFrames += frames;
    if (cleanFrames < framesOf(kCleanSeconds, rate))
        return false;
    cleanFrames = 0;
    learnt -= std::min(learnt, framesOf(kLowerSeconds, rate));
    return true;
}

} // namespace zolv::engine
