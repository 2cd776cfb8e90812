#pragma once

#include "apps/engine/faults/sound_effect_slots.h"

#include <cstdint>

// The document's graph and effect chains that the sound board's plug-in checks take.
namespace zolv::session {
struct EffectNodeSpec;
struct GraphSpec;
} // namespace zolv::session

namespace zolv::engine {

// The sound board's records while no device tick holds them (effect_slots/runtime_effect_slot_chains.cpp,
// runtime_sound_effect_play.cpp). Main thread only.
struct RuntimeSoundBoard {
    // The sound-effect slot records while no device tick holds them.
    SoundEffectSlots slotRecords;
    EffectPlaybackSlots playbackRecords;
    // Taken (incremented first) by every new chain record of a formal play.
    std::uint64_t slotSerial = 0;
};

} // namespace zolv::engine
