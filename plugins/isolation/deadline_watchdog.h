#pragma once

// Decides from periodic samples of an isolated plug-in's transport when its worker keeps missing
// the audio deadlines (overload) or leaves a held transport's pause request unanswered. Pure logic
// on the values it is fed, times included, so that it can be judged on a manual clock.
#include <cstdint>

namespace zolv::plugins {

// What one evaluation reasons about.
struct WatchdogSample {
    std::uint32_t status = 0;
    std::uint64_t generation = 0;
    std::uint64_t dueBlocks = 0;
    std::uint64_t lateBlocks = 0;
    std::uint64_t missedCallbacks = 0;
    std::uint64_t callbackCount = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t quantumFrames = 0;
    std::uint32_t maxBurstFrames = 1024;
    bool lastCallbackGap = false;
    bool enabled = false;
    bool stopping = false;
    bool pauseRequested = false;
    bool pauseAcknowledged = false;
};

class DeadlineWatchdog
{
public:
    enum Result : int { Nothing = 0, Overload = 1, HoldUnanswered = 2 };

    // One evaluation at a monotonic time in milliseconds.
    int evaluate(const WatchdogSample &sample, std::uint64_t nowMs);
    // Forgets everything, as a control operation holding the lock requires.
    void reset() { *this = DeadlineWatchdog(); }

    // The state, readable for checks.
    bool valid = false;
    bool episode = false;
    bool holdArmed = false;
    WatchdogSample previous;
    std::uint64_t previousTime = 0;
    std::uint64_t progressTime = 0;
    std::uint64_t episodeStart = 0;
    std::uint64_t episodeDueBase = 0;
    std::uint64_t episodeLateBase = 0;
    std::uint64_t lastMissTime = 0;
    std::uint64_t holdSince = 0;
    std::uint32_t lateSteps = 0;
};

} // namespace zolv::plugins
