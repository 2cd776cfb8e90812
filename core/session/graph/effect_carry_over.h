#pragma once

#include <cstdint>
#include <type_traits>

namespace zolv::session {

// Which single effect toggle a newly installed graph may carry over from the running one: a graph
// key with the hash of the toggled plug-in effect, a graph key with the hash of a built-in or module
// effect, and how that second pair was found. All zero carries nothing. Travels by value inside the
// engine's graph installation command.
struct EffectCarryOver {
    std::uint64_t pluginGraphKey = 0;
    std::uint64_t pluginEffectHash = 0;
    std::uint64_t graphKey = 0;
    std::uint64_t effectHash = 0;
    std::uint8_t generalPass = 0;        // 1: found by the general pass, 0: by the denoise pass
    std::uint8_t matchesDenoisePass = 0; // general pass only: the denoise pass found the same effect
};

static_assert(std::is_trivially_copyable_v<EffectCarryOver>);

} // namespace zolv::session
