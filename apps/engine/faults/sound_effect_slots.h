#pragma once

#include <QJsonObject>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::engine {

class EffectStreamReader;

inline constexpr std::size_t kSoundEffectSlots = 8;

// The effect chain of one sound-board slot in the effect-slot graph, with the tail watchdog's
// counters (processed engine frames; 0 = not yet). An empty record has every field 0 or empty.
struct SoundEffectSlot {
    bool active = false;
    std::uint64_t key = 0;
    QJsonObject gains;
    std::vector<std::uint64_t> channelKeys; // matched against the meter snapshot's channel entries
    std::vector<std::uint64_t> sendKeys;    // and its send entries
    std::uint64_t tailSeenAtFrame = 0;
    std::uint64_t silentSinceFrame = 0;
    std::uint64_t tailFrames = 0; // the chain's own tail length

    bool operator==(const SoundEffectSlot &) const = default;
};

// One clip playback: playing until the engine has finished it, with its streamed reader.
struct EffectPlaybackSlot {
    bool playing = false;
    std::shared_ptr<EffectStreamReader> reader;
};

using SoundEffectSlots = std::array<SoundEffectSlot, kSoundEffectSlots>;
using EffectPlaybackSlots = std::array<EffectPlaybackSlot, kSoundEffectSlots>;

} // namespace zolv::engine
