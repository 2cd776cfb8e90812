#pragma once

#include "core/audio/voice/biquad.h"

#include <cstdint>

namespace zolv::audio {

// Guarded coefficient design for the processors that take their filter parameters from outside:
// any input that cannot give a stable, finite filter (non-finite or non-positive frequency or Q,
// non-finite gain, unknown type, sample rate outside 8000..96000 Hz, frequency at or above
// Nyquist) yields the identity filter instead of an error. Any thread.
BiquadCoefficients& designBiquad(BiquadCoefficients& out, std::uint32_t type, double frequencyHz,
                                 double q, double gainDb, std::int32_t sampleRate) noexcept;

// Sections of one equaliser band: slope / 12 for the cut shapes (high- and low-pass, 12 dB per
// octave each), one for every other shape.
int bandSectionCount(std::int32_t type, std::int32_t slope) noexcept;

// Quality factor of section `section` of a cut cascade of `sectionCount` sections: the Butterworth
// spread, scaled by how far the band's Q is from 0.707.
double cascadeSectionQ(double bandQ, int sectionCount, int section) noexcept;

} // namespace zolv::audio
