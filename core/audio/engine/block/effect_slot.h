#pragma once

#include <cstdint>
#include <type_traits>

namespace zolv::engine {

class EffectStreamReader;

// One sound-effect slot of the engine: a clip playing from memory (`pcm`) or from a streamed
// reader, its positions in interleaved samples (two per frame), fades, gains and flags. A default
// record is the empty slot. Travels by value inside a play command.
//
// Thread use: the engine thread owns the eight slots of the engine record; the control side fills a
// record only inside a command.
struct EffectSlot {
    const float *pcm = nullptr;
    EffectStreamReader *reader = nullptr;
    std::uint64_t position = 0;
    std::uint64_t loopStart = 0; // also the origin of the fade-in
    std::uint64_t end = 0;       // one past the last sample played
    std::uint64_t fadeInFrames = 0;
    std::uint64_t fadeOutFrames = 0;
    float gain = 1.0f;
    float sendGainA = 1.0f; // into voice-chain block A
    float sendGainB = 1.0f; // into voice-chain block B
    std::int32_t cueIndex = -1;
    std::uint8_t preview = 0; // plays into the limiter side block only (heard on the monitor)
    std::uint8_t loop = 0;
    std::uint8_t active = 0;
    std::uint8_t exclusive = 0; // starting it stops every non-preview slot
    std::uint64_t retireId = 0; // key under which the control side keeps the clip alive
    std::uint64_t targetSourceId = 0;
};

static_assert(std::is_trivially_copyable_v<EffectSlot>);

} // namespace zolv::engine
