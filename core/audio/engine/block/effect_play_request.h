#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::engine {

class EffectStreamReader;

// What the sound-effect playback asks the engine to play in one slot: an in-memory clip or a
// streamed one, the region to play in interleaved samples (two per frame), fades in frames, gains
// and flags. The engine's play poster checks it and turns it into the slot record.
struct EffectPlayRequest {
    std::shared_ptr<const std::vector<float>> samples; // interleaved stereo; null when streamed
    std::shared_ptr<EffectStreamReader> reader;         // null for an in-memory clip
    std::int64_t playStart = 0;
    std::int64_t regionStart = 0; // where a loop restarts
    std::int64_t regionEnd = 0;   // one past the last sample
    std::int64_t fadeInFrames = 0;
    std::int64_t fadeOutFrames = 0;
    float gain = 1.0f;
    float monitorGain = 1.0f; // into the monitor's voice-chain input
    float liveGain = 1.0f;    // into the live mix's voice-chain input
    std::int32_t cueIndex = -1;
    bool preview = false; // heard on the monitor only
    bool loop = false;
    bool stopOthers = false;
    std::uint64_t targetSourceKey = 0; // a graph input the clip feeds, 0 for the effects source
};

} // namespace zolv::engine
