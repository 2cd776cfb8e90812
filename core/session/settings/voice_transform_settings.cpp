/*
 * Checks the voice transformation and pitch correction records together: each has its own range
 * test, and isValid needs both to pass. A record that is switched off must therefore still hold
 * values in range.
 */
#include "core/session/settings/voice_transform_settings.h"

#include "core/session/common/float_range.h"

#include <algorithm>
#include <cstdint>

namespace zolv::session {

namespace {

// The magnitude tests bound both signs, so semitones runs from -12 to 12, while grain, width,
// strength and wet may not be negative.
bool transformInRange(const VoiceTransformSettings &transform)
{
    return isFiniteMagnitudeAtMost(transform.semitones, 12.0f)
        && isFiniteMagnitudeAtMost(transform.formantSemitones, 12.0f)
        && isFiniteMagnitudeAtMost(transform.color, 1.0f)
        && isFiniteWithin(transform.grain, 0.0f, 1.0f)
        && isFiniteWithin(transform.width, 0.0f, 2.0f)
        && isFiniteWithin(transform.strength, 0.0f, 1.0f)
        && isFiniteWithin(transform.wet, 0.0f, 1.0f)
        && isFiniteWithin(transform.outputDb, -24.0f, 12.0f);
}

// Tests the two selectors first, then the numbers, then the notes. A key of -1 turns into
// 4294967295 and fails against 11. The notes count for the custom scale alone: with the major
// scale, twelve false flags still pass.
bool pitchInRange(const PitchCorrectionSettings &pitch)
{
    // Taken as unsigned, so negative key and scale values are out of range too.
    if (static_cast<std::uint32_t>(pitch.key) > 11u
        || static_cast<std::uint32_t>(pitch.scale) > static_cast<std::uint32_t>(PitchScaleCustom)) {
        return false;
    }
    if (!isFiniteWithin(pitch.referenceHz, 430.0f, 450.0f) || !isFiniteWithin(pitch.speedMs, 0.0f, 500.0f)
        || !isFiniteWithin(pitch.strength, 0.0f, 1.0f) || !isFiniteWithin(pitch.hysteresisCents, 0.0f, 100.0f)
        || !isFiniteWithin(pitch.toleranceCents, 0.0f, 100.0f) || !isFiniteWithin(pitch.minConfidence, 0.0f, 1.0f)) {
        return false;
    }
    // A custom scale with no note would leave the correction without a target.
    return pitch.scale != PitchScaleCustom
        || std::any_of(pitch.notes.begin(), pitch.notes.end(), [](bool note) { return note; });
}

} // namespace

bool VoiceTransformSettings::isValid(const VoiceTransformSettings &transform,
                                     const PitchCorrectionSettings &pitch)
{
    return transformInRange(transform) && pitchInRange(pitch);
}

} // namespace zolv::session
