#pragma once

#include "core/session/graph/effect_carry_over.h"
#include "core/session/graph/graph_limits.h"
#include "core/session/graph/graph_spec.h"

#include <array>
#include <cstdint>

// Records of a running graph's live controls and queries (SessionGraph).
namespace zolv::session {

// The level of one channel, send or mix (also carried inline by the engine's control command).
struct LevelEntry {
    std::uint64_t id = 0;
    float gain = 1.0f;     // linear, 0 to 8
    std::uint8_t mute = 0; // sends: disabled
};

// New levels for every channel, send and mix of a graph, in the graph's order.
struct LevelUpdate {
    std::array<LevelEntry, kGraphMaximumChannels> channels{};
    std::array<LevelEntry, kGraphMaximumSends> sends{};
    std::array<LevelEntry, kGraphMaximumMixes> mixes{};
    std::uint64_t channelCount = 0;
    std::uint64_t sendCount = 0;
    std::uint64_t mixCount = 0;
};

// One mix's limiter switch.
struct LimiterToggle {
    std::uint64_t id = 0; // the mix
    std::uint8_t enabled = 0;
};

// The mixes restartSource reset, and those it spared because they are fed directly; slot i of
// either array belongs to mix i, 0 marks an empty slot.
struct ResetMixes {
    std::array<std::uint64_t, kGraphMaximumMixes> reset{};
    std::array<std::uint64_t, kGraphMaximumMixes> spared{};
};

// Fills a level update from a description (its monitor variants derived as a graph would): false
// when the description exceeds the graph limits or an identifier is 0 or a gain is not finite,
// negative or above 8. Control side.
bool makeLevelUpdate(const GraphSpec &description, LevelUpdate &update);

// What the install command tells the handover about the change that made the new graph: the
// plug-in entry (pluginGraphKey, pluginEffectHash) and the effect entry (graphKey, effectHash, with
// generalPass as its flag and matchesDenoisePass as the same-effect flag), each valid only for the
// token of the graph being replaced.
using GraphHandoverHint = EffectCarryOver;

} // namespace zolv::session
