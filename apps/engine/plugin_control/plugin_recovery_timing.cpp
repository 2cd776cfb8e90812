/*
 * Decides when audio as a whole, or one recovered plug-in, has run long enough without a hitch.
 * Both functions compare a reading with the one before, move the start of the clean run to now on
 * a hitch, and then store the reading. State must therefore carry over between calls: a first
 * reading only starts the run and gives false.
 */
#include "apps/engine/plugin_control/plugin_recovery_timing.h"

namespace zolv::engine {

bool SteadyAudioWindow::update(std::int64_t nowMs, std::uint64_t meterFrame, bool blockFrames,
                               std::uint64_t missedCallbacks, std::uint64_t lateBlocks)
{
    // Judged before this reading's advance is recorded, so a late advance still breaks the run:
    // frame changed at 1000, next at 1400, is 400 >= 351, and the 3000 ms start again at 1400.
    const bool stale = m_frameChangedAt == 0 || nowMs - m_frameChangedAt >= kAdvanceStaleMs;
    if (meterFrame == 0 || !blockFrames || meterFrame < m_meterFrame || missedCallbacks != m_missedCallbacks
        || lateBlocks != m_lateBlocks || stale)
        m_steadySince = nowMs;
    if (meterFrame != m_meterFrame)
        m_frameChangedAt = nowMs;
    m_meterFrame = meterFrame;
    m_missedCallbacks = missedCallbacks;
    m_lateBlocks = lateBlocks;
    return meterFrame != 0 && blockFrames && nowMs - m_frameChangedAt < kAdvanceStaleMs
        && nowMs - m_steadySince >= kSteadyRunMs;
}

bool trackPluginHealth(PluginHealthTracker &tracker, std::int64_t nowMs, const PluginHealthReading &reading)
{
    const bool stale = tracker.lastAdvance == 0 || nowMs - tracker.lastAdvance >= kAdvanceStaleMs;
    if (tracker.stableSince == 0 || reading.streamGeneration != tracker.streamGeneration
        || reading.processedBlocks < tracker.processedBlocks || reading.missedCallbacks != tracker.missedCallbacks
        || reading.lateBlocks != tracker.lateBlocks || stale)
        tracker.stableSince = nowMs;
    if (reading.processedBlocks != tracker.processedBlocks)
        tracker.lastAdvance = nowMs;
    tracker.streamGeneration = reading.streamGeneration;
    tracker.processedBlocks = reading.processedBlocks;
    tracker.missedCallbacks = reading.missedCallbacks;
    tracker.lateBlocks = reading.lateBlocks;
    if (tracker.lastAdvance == 0 || nowMs - tracker.lastAdvance >= kAdvanceStaleMs || nowMs - tracker.stableSince < kSteadyRunMs)
        return false;
    // Zero times make the next pass start a new run; the counters keep the latest reading.
    tracker.stableSince = 0;
    tracker.lastAdvance = 0;
    return true;
}

} // namespace zolv::engine
