#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

namespace zolv::session {

inline constexpr int kPitchClassCount = 12;

// Scales of the pitch correction (PitchCorrectionSettings::scale).
enum PitchScale : std::int32_t {
    PitchScaleChromatic = 0,
    PitchScaleMajor = 1,
    PitchScaleNaturalMinor = 2,
    PitchScaleCustom = 3, // the notes flags
};

struct PitchCorrectionSettings;

// Settings of the voice transformation (pitch and formant shift, colour, grain, width, mix,
// output level). Read as it stands by the voice transform kernel: field order and widths fixed.
struct VoiceTransformSettings {
    bool enabled = false;
    float semitones = 0.0f;
    float formantSemitones = 0.0f;
    float color = 0.0f;
    float grain = 0.0f;
    float width = 1.0f;
    float strength = 1.0f;
    float wet = 1.0f;
    float outputDb = 0.0f;

    // True when both records are in range; the enabled flags and preserveFormants are not
    // looked at. The kernel applies the same check before it accepts settings.
    static bool isValid(const VoiceTransformSettings &transform, const PitchCorrectionSettings &pitch);
};

// Settings of the pitch correction. Field order and widths fixed like the transform's.
struct PitchCorrectionSettings {
    bool enabled = false;
    bool preserveFormants = true;
    std::int32_t key = 0;   // tonic pitch class, 0 = C
    std::int32_t scale = PitchScaleChromatic;
    std::array<bool, kPitchClassCount> notes{true, true, true, true, true, true,
                                             true, true, true, true, true, true};
    float referenceHz = 440.0f; // frequency of MIDI note 69
    float speedMs = 40.0f;
    float strength = 1.0f;
    float hysteresisCents = 10.0f;
    float toleranceCents = 5.0f;
    float minConfidence = 0.8f;
};

static_assert(std::is_trivially_copyable_v<VoiceTransformSettings>);
static_assert(std::is_trivially_copyable_v<PitchCorrectionSettings>);
static_assert(std::is_standard_layout_v<PitchCorrectionSettings>);

} // namespace zolv::session
