/*
 * Tests MIDI notes against a scale and searches outwards from a sung position for the closest one
 * that passes. Both functions are stateless; the caller passes the held note back in.
 */
#include "core/audio/spectral/voice_processors/target_note.h"

#include "core/audio/spectral/spectral_constants.h"

#include <cmath>
#include <limits>

namespace zolv::audio {

namespace {

int scaleDegree(int note, int key)
{
    // The second modulo makes negative notes wrap upwards: -1 gives 11, not -1. Note 60 in key 9
    // is then degree (0 - 9 + 12) % 12 = 3.
    const int pitchClass = ((note % 12) + 12) % 12;
    return (pitchClass - key + 12) % 12;
}

} // namespace

bool noteAllowed(int note, const session::PitchCorrectionSettings &pitch)
{
    switch (pitch.scale) {
    case session::PitchScaleChromatic:
        return true;
    case session::PitchScaleCustom:
        return pitch.notes[std::size_t(((note % 12) + 12) % 12)];
    case session::PitchScaleMajor:
        return (spectral::kMajorScaleMask >> scaleDegree(note, pitch.key)) & 1;
    default:
        return (spectral::kMinorScaleMask >> scaleDegree(note, pitch.key)) & 1;
    }
}

int targetNote(float position, int heldNote, const session::PitchCorrectionSettings &pitch)
{
    int note = -1;
    float bestDistance = std::numeric_limits<float>::infinity();
    const int lowest = int(std::floor(position)) - spectral::kTargetNoteSearchSpan;
    const int highest = int(std::ceil(position)) + spectral::kTargetNoteSearchSpan;
    for (int candidate = lowest; candidate <= highest; ++candidate) {
        const float distance = std::abs(float(candidate) - position);
        if (distance < bestDistance && noteAllowed(candidate, pitch)) {
            note = candidate;
            bestDistance = distance;
        }
    }
    // With 30 cents of hysteresis and 60 held, position 60.6 stays at 60 (0.6 ≤ 0.4 + 0.3), while
    // 60.7 moves to 61 (0.7 > 0.3 + 0.3).
    if (heldNote >= 0 && noteAllowed(heldNote, pitch)
        && std::abs(float(heldNote) - position) <= bestDistance + pitch.hysteresisCents / 100.0f) {
        return heldNote;
    }
    return note;
}

} // namespace zolv::audio
