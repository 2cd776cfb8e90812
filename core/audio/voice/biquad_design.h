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

} // namespace zolv::audio
