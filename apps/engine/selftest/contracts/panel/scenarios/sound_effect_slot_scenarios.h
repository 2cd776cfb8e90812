#pragma once

#include "apps/engine/faults/sound_effect_slots.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zolv::session {
struct GraphSpec;
} // namespace zolv::session

namespace zolv::engine::contracts {

// What the slot wiring leaves for the slot playback: the default document as the wiring edited it
// (the live mix moved first, the music sends removed, music carried by the effects channel through
// a gain of 0.5), the slot records with the keys the last successful wiring recorded (slot 0 active
// with play number 1, slot 1 with 2), and the keys the first wiring gave slot 0.
struct SoundEffectSlotScenario {
    QJsonObject document;
    SoundEffectSlots records{};
    bool wired = false;
    std::uint64_t firstSourceKey = 0;
    std::uint64_t firstChannelKey = 0;
};

// The runtime's slot records through the engine's wiring of the slot graphs: their routing and
// keys onto the wiring's routes, the routes' keys back into the records (a refused wiring leaves
// them as they were). The play options are checked as the sound-effect playback checks them.
bool wireSoundEffectSlotRecords(const QJsonObject &document, SoundEffectSlots &records, session::GraphSpec &description,
                                QString &error);

// The sound-effect slots wired into a session graph without a runtime: the wiring, stable keys,
// the routings' send gains and refusals ("矩阵"), the mix gains check, the DC levels of a shared
// effects channel through a linear effect (the line "soundboard protection DC monitor=… live=…" on
// standard error) and the refusal of a non-linear one ("拆分"). At the first failed check
// "engine panel contract failed at line N" on standard error and false.
bool soundEffectSlotWiringScenario(SoundEffectSlotScenario &scenario);

// Continues the wiring's scenario: an application source goes with its last channel, the capacity
// refusal ("容量"), reader occupancy and preview taps, and slot keys independent of the play number.
bool soundEffectSlotPlaybackScenario(SoundEffectSlotScenario &scenario);

} // namespace zolv::engine::contracts
