#pragma once

#include <QJsonObject>

#include <array>
#include <cstdint>
#include <vector>

namespace zolv::engine {

inline constexpr std::size_t kSoundEffectSlotCount = 8;

// What the graph wiring reads and writes of one sound-effect playback slot: whether it plays, its
// play options ("monitor", "live", "mixes") and the ids of its private copies in the graph
// description, with the tail of its processing path in frames at 48000 Hz.
struct SoundEffectSlotRoute
{
    bool active = false;
    QJsonObject playOptions;
    std::uint64_t sourceId = 0;
    std::vector<std::uint64_t> channelIds;
    std::vector<std::uint64_t> sendIds;
    std::uint64_t tailFrames = 0;
};

// The eight slots, indexed 0 to 7; a plain copy is the working copy of one graph build.
using SoundEffectSlotRoutes = std::array<SoundEffectSlotRoute, kSoundEffectSlotCount>;

} // namespace zolv::engine
