#pragma once

#include "core/session/settings/voice_transform_settings.h"

namespace zolv::audio {

// Whether the pitch correction's key and scale allow a MIDI note.
bool noteAllowed(int note, const session::PitchCorrectionSettings &pitch);

// The note the correction aims at for a note position (fractional MIDI number): the nearest
// allowed note within an octave either side (ties keep the lower note), except that a held note
// that is still allowed stays while it is at most hysteresisCents further away than the nearest.
// -1 when no note is allowed.
int targetNote(float position, int heldNote, const session::PitchCorrectionSettings &pitch);

} // namespace zolv::audio
