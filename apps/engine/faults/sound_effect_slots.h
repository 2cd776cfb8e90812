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
    std::uint64_t serial = 0; // from the Runtime's slot serial counter, one per play
    std::uint64_t key = 0;    // the slot's source node in the graph
    QJsonObject gains;
    std::vector<std::uint64_t> channelKeys; // matched against the meter snapshot's channel entries
    std::vector<std::uint64_t> sendKeys;    // and its send entries
    std::uint64_t tailSeenAtFrame = 0;
    std::uint64_t silentSinceFrame = 0;
    std::uint64_t tailFrames = 0; // the chain's own tail length

    bool operator==(const SoundEffectSlot &) const = default;
};

// The playback record of one slot: a clip from memory (samples) or streamed from the spool (reader),
// playing until the engine has finished it. An idle record may still hold its clip until a budget or
// the fault tick releases it.
struct SoundEffectReader {
    std::shared_ptr<const std::vector<float>> samples;
    std::shared_ptr<EffectStreamReader> reader;
    std::int64_t position = 0;
    std::int64_t startSample = 0;
    std::int64_t endSample = 0;
    float gain = 1.0f;
    float monitorGain = 1.0f;
    float liveGain = 1.0f;
    float returnGain = 1.0f;
    float recordGain = 1.0f;
    std::int32_t cueId = -1;
    std::int64_t fadeInFrames = 0;
    std::int64_t fadeOutFrames = 0;
    std::uint64_t sourceId = 0;
    bool preview = false;
    bool loop = false;
    bool playing = false;
    bool formal = false;
};

using SoundEffectSlots = std::array<SoundEffectSlot, kSoundEffectSlots>;
using EffectPlaybackSlots = std::array<SoundEffectReader, kSoundEffectSlots>;

} // namespace zolv::engine
