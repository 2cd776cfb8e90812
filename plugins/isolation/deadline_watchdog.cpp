/*
 * Judges each transport sample against the one before it and returns a verdict. A sample that does
 * not follow closely on its predecessor clears the running measurements and starts over. A held
 * transport is timed for an unanswered pause request; a ready and enabled one has its missed
 * callbacks gathered into an episode. Overload needs an episode that is long enough, has three
 * counted misses and has at least half of its due blocks late.
 */
#include "plugins/isolation/deadline_watchdog.h"

namespace zolv::plugins {
namespace {

constexpr std::uint64_t kContinuityMs = 30;
constexpr std::uint64_t kHoldAnswerMs = 2000;
constexpr std::uint64_t kEpisodeQuietMs = 99;
constexpr std::uint64_t kOverloadMinimumMs = 100;
constexpr std::uint64_t kEpisodeLimitFloorMs = 200;
constexpr std::uint32_t kMaxLateSteps = 3;
constexpr std::uint32_t kWatchedHeldStatus = 11;
constexpr std::uint32_t kWatchedReadyStatus = 1;

std::uint64_t ceilDivide(std::uint64_t value, std::uint64_t divisor) { return (value + divisor - 1) / divisor; }

} // namespace

int DeadlineWatchdog::evaluate(const WatchdogSample &sample, std::uint64_t now)
{
    // A second call within the same millisecond, a gap of 31 ms, a new generation or a counter
    // that went down each break continuity.
    const bool continues = valid && sample.generation == previous.generation && now >= previousTime
        && now - previousTime >= 1 && now - previousTime <= kContinuityMs && sample.dueBlocks >= previous.dueBlocks
        && sample.lateBlocks >= previous.lateBlocks && sample.missedCallbacks >= previous.missedCallbacks
        && sample.callbackCount >= previous.callbackCount;
    if (!continues) {
        episode = false;
        holdArmed = false;
        lateSteps = 0;
        progressTime = now;
    }
    const WatchdogSample before = previous;
    const std::uint64_t beforeTime = previousTime;
    // Stored before the early returns, so every path leaves this sample as the next baseline.
    previous = sample;
    previousTime = now;
    valid = true;

    if (sample.stopping) {
        episode = false;
        holdArmed = false;
        return Nothing;
    }
    if (sample.status == kWatchedHeldStatus && sample.pauseRequested && !sample.pauseAcknowledged) {
        episode = false;
        if (holdArmed)
            return now - holdSince >= kHoldAnswerMs ? HoldUnanswered : Nothing;
        holdArmed = true;
        holdSince = now;
        return Nothing;
    }
    holdArmed = false;
    if (sample.status != kWatchedReadyStatus || !sample.enabled || sample.sampleRate == 0 || sample.quantumFrames == 0) {
        episode = false;
        return Nothing;
    }

    // At 48000 Hz with bursts of 1024 frames this is 22 + 30 = 52 ms. The divisor is known to be
    // non-zero from the check above.
    const std::uint64_t budget = ceilDivide(std::uint64_t(sample.maxBurstFrames) * 1000, sample.sampleRate) + 30;
    const bool fresh = continues && sample.callbackCount > before.callbackCount;
    if (now - progressTime > budget) {
        episode = false;
        if (!fresh)
            return Nothing;
    }
    bool newMiss = false;
    if (fresh) {
        progressTime = now;
        newMiss = sample.missedCallbacks > before.missedCallbacks;
    }
    // A budget of 52 gives 156 and so the floor of 200; a budget of 67 gives 201.
    const std::uint64_t limit = 3 * budget >= kEpisodeLimitFloorMs + 1 ? 3 * budget : kEpisodeLimitFloorMs;

    if (episode) {
        const bool quiet = !sample.lastCallbackGap && now - lastMissTime > kEpisodeQuietMs;
        if (quiet || now - episodeStart > limit) {
            episode = false;
        } else if (newMiss) {
            if (lateSteps < kMaxLateSteps)
                ++lateSteps;
            lastMissTime = now;
        }
    }
    if (!episode) {
        // Also right after an episode ended: a miss in this very sample begins the next one.
        if (!newMiss)
            return Nothing;
        episode = true;
        // Starts at the previous sample, so the blocks counted in the interval that contained the
        // first miss are included.
        episodeStart = beforeTime;
        episodeDueBase = before.dueBlocks;
        episodeLateBase = before.lateBlocks;
        lateSteps = 1;
        lastMissTime = now;
    }

    const std::uint64_t duePoints = sample.dueBlocks - episodeDueBase;
    const std::uint64_t latePoints = sample.lateBlocks - episodeLateBase;
    // A tenth of a second in blocks, rounded up: 48000 Hz and 256 frames need 19 due blocks, of
    // which at least 10 must be late.
    const std::uint64_t dueNeeded = ceilDivide(sample.sampleRate, 10 * std::uint64_t(sample.quantumFrames));
    const bool overload = newMiss && sample.lastCallbackGap && now - episodeStart >= kOverloadMinimumMs
        && duePoints >= dueNeeded && lateSteps == kMaxLateSteps && latePoints >= ceilDivide(duePoints, 2);
    return overload ? Overload : Nothing;
}

} // namespace zolv::plugins
