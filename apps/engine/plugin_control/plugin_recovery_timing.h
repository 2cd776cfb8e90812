#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

#include <cstdint>

namespace zolv::engine {

// How long audio or a recovered plug-in must run without a hitch before it counts as steady, and
// how recent the last advance must be. Times are steady-clock milliseconds.
inline constexpr std::int64_t kSteadyRunMs = 3000;
inline constexpr std::int64_t kAdvanceStaleMs = 351;

// The engine-wide steady-audio window: a deadline-overload plug-in is rebuilt only once the meter
// frames have advanced for 3000 ms with non-empty blocks and no missed callback or late block of a
// healthy plug-in added meanwhile. Pure; main thread.
class SteadyAudioWindow
{
public:
    void reset() { *this = SteadyAudioWindow(); }
    // One reading: the meter report's frame number, whether its block had frames, and the summed
    // missed-callback and late-block counts; true when audio counts as steady.
    bool update(std::int64_t nowMs, std::uint64_t meterFrame, bool blockFrames, std::uint64_t missedCallbacks,
                std::uint64_t lateBlocks);

private:
    std::uint64_t m_meterFrame = 0;
    std::uint64_t m_missedCallbacks = 0;
    std::uint64_t m_lateBlocks = 0;
    std::int64_t m_steadySince = 0;
    std::int64_t m_frameChangedAt = 0;
};

// The counters of a healthy plug-in one pass reads.
struct PluginHealthReading
{
    std::uint64_t streamGeneration = 0;
    std::uint64_t processedBlocks = 0;
    std::uint64_t missedCallbacks = 0;
    std::uint64_t lateBlocks = 0;
};

// One pass of a recovered plug-in's health tracking: the 3000 ms restart with a new stream, a block
// count that went back or stood still 351 ms, or a changed missed-callback or late-block count.
// True when the plug-in has now run healthy for 3000 ms (the tracker's times are then zero again).
bool trackPluginHealth(PluginHealthTracker &tracker, std::int64_t nowMs, const PluginHealthReading &reading);

} // namespace zolv::engine
