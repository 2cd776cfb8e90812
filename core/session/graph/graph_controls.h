#pragma once

#include "core/session/graph/graph_limits.h"
#include "core/session/graph/graph_spec.h"

#include <array>
#include <cstdint>

// Records of a running graph's live controls and queries (SessionGraph).
namespace zolv::session {

// New levels for every channel, send and mix of a graph, in the graph's order.
struct LevelEntry {
    std::uint64_t id = 0;
    float gain = 1.0f;  // linear, 0 to 8
    bool muted = false; // sends: disabled
};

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
    std::uint64_t mixId = 0;
    bool enabled = false;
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

// What the install command tells the handover about the change that made the new graph.
struct GraphHandoverHint {
    std::uint64_t pluginToken = 0;    // graph token for which the plug-in entry is valid
    std::uint64_t pluginEffectId = 0; // the one plug-in effect whose state alone changed
    std::uint64_t effectToken = 0;    // graph token for which the effect entry is valid
    std::uint64_t effectId = 0;       // the one effect whose parameters alone changed
    // 1: the entry names an effect of any type whose parameters alone changed; 0: a denoise,
    // equaliser or compressor module effect whose parameters alone changed.
    std::uint8_t effectFlag = 0;
    // With effectFlag 1: the same effect is also the one the module comparison names.
    std::uint8_t sameEffectFlag = 0;
};

} // namespace zolv::session
