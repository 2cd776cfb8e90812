#pragma once

#include "apps/engine/faults/sound_effect_slots.h"

#include <cstdint>
#include <vector>

namespace zolv::engine {

struct MeterSnapshot;

// The effect-tail watchdog: the chain of a finished sound effect stays while its reverb or delay
// tail still sounds, and is released once the channels and sends it feeds have been silent for
// half a second and the mixes' latency plus the chain's own tail have passed since it was first
// seen finished. Counted in processed engine frames.
//
// Thread use: the Runtime's main thread (the device tick).
class EffectTailWatchdog
{
public:
    static constexpr std::uint64_t kSilentFrames = 24000;
    static constexpr float kSilencePeak = 1e-6f;

    // Updates the tail counters of `effectSlots` for the finished clips of `playback` and empties the
    // slots whose tails are over; their keys are returned.
    static std::vector<std::uint64_t> advance(SoundEffectSlots &effectSlots, const EffectPlaybackSlots &playback,
                                              const MeterSnapshot &meters, std::uint64_t processedFrames);
};

} // namespace zolv::engine
