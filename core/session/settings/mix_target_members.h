/*
 * Each row ties a settings name to a pointer to member, so one loop can serve many fields. The
 * checked edit looks a row up by name and refuses a value outside its range, while the
 * normalisation ignores the names and clamps to the same range.
 */
#pragma once

#include "core/session/settings/mix_settings.h"

#include <array>

// The settable members of a mix target with their names and ranges, shared by the checked
// settings edit and the normalisation.

namespace zolv::session {

struct TargetLevelMember {
    const char *name;
    float MixTargetSettings::*member;
    double low;
    double high;
};

struct TargetSwitchMember {
    const char *name;
    bool MixTargetSettings::*member;
};

// The count must match the rows: a larger one would leave a row with a null member pointer, which
// the normalisation would then use. duckDetector is an integer and is handled separately by both
// users.
inline constexpr std::array<TargetLevelMember, 12> kTargetLevelMembers{{
    {"mic", &MixTargetSettings::mic, 0.0, 2.0},
    {"music", &MixTargetSettings::music, 0.0, 2.0},
    {"system", &MixTargetSettings::system, 0.0, 2.0},
    {"effects", &MixTargetSettings::effects, 0.0, 2.0},
    {"master", &MixTargetSettings::master, 0.0, 1.0},
    {"duckThresholdDb", &MixTargetSettings::duckThresholdDb, -60.0, 0.0},
    {"duckAttenuationDb", &MixTargetSettings::duckAttenuationDb, -30.0, 0.0},
    {"duckAttackMs", &MixTargetSettings::duckAttackMs, 1.0, 200.0},
    {"duckHoldMs", &MixTargetSettings::duckHoldMs, 0.0, 2000.0},
    {"duckReleaseMs", &MixTargetSettings::duckReleaseMs, 20.0, 3000.0},
    {"duckHysteresisDb", &MixTargetSettings::duckHysteresisDb, 0.0, 12.0},
    {"duckSidechainHPHz", &MixTargetSettings::duckSidechainHPHz, 0.0, 1000.0},
}};

inline constexpr std::array<TargetSwitchMember, 7> kTargetSwitchMembers{{
    {"muted", &MixTargetSettings::muted},
    {"duckMusic", &MixTargetSettings::duckMusic},
    {"duckSystem", &MixTargetSettings::duckSystem},
    {"micMuted", &MixTargetSettings::micMuted},
    {"musicMuted", &MixTargetSettings::musicMuted},
    {"systemMuted", &MixTargetSettings::systemMuted},
    {"effectsMuted", &MixTargetSettings::effectsMuted},
}};

} // namespace zolv::session
