#pragma once

#include <cstdint>
#include <type_traits>

namespace zolv::session {

// Settings of the voice changer. Filled from a "voicechanger" parameter object, copied whole
// into the effect's node record (EffectNodeSpec) and read as it stands by the voice changer kernel, so
// the field order and widths are fixed. The initial values are the parameter defaults.
struct VoiceChangerSettings {
    std::int32_t mode = 0; // 1 adds the ring modulator
    float semitones = 0.0f;
    float cents = 0.0f;
    float formantSemitones = 0.0f;
    float formantCents = 0.0f;
    bool formantCompensation = true;
    float tonalityHz = 5000.0f;
    float tiltDb = 0.0f;
    float tiltCentreHz = 1000.0f;
    bool tiltAutomatic = true;
    float ringHz = 60.0f;
    float ringMix = 0.0f;
    float highpassHz = 20.0f;
    float lowpassHz = 20000.0f;
    float wet = 1.0f;
    float outputDb = 0.0f;
};

static_assert(std::is_trivially_copyable_v<VoiceChangerSettings>);
static_assert(std::is_standard_layout_v<VoiceChangerSettings>);

// True when every field is in range and the band limit is ordered (the two flags are not
// looked at). The voice changer applies the same check before it accepts settings.
bool isValidVoiceChangerSettings(const VoiceChangerSettings &settings);

} // namespace zolv::session
