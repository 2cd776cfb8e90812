#pragma once

#include "core/audio/smart_voice/smart_voice_constants.h"
#include "core/audio/voice/biquad.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace zolv::audio {

// One second-order section with its own state for a left and a right channel, transposed direct
// form II in double precision; the Smart Voice stages keep their filters in this form.
struct StereoBiquad {
    BiquadCoefficients coefficients = kIdentityBiquad;
    std::array<double, 2> s1{};
    std::array<double, 2> s2{};
};

// One transposed direct form II step. An output below 1e-30 in magnitude is returned as 0 while
// the states keep the unflushed values.
inline double transposedBiquadStep(const BiquadCoefficients &c, double x, double &s1,
                                   double &s2) noexcept
{
    const double y = c[0] * x + s1;
    s1 = c[1] * x - c[3] * y + s2;
    s2 = c[2] * x - c[4] * y;
    return std::fabs(y) < kSmartVoiceFlushLevel ? 0.0 : y;
}

// Left and right of one sample as one 2-lane vector, so that both channels run side by side
// with the same operations, and so the same rounding, as one channel alone.
using StereoLanes = double __attribute__((vector_size(16)));

inline StereoLanes transposedBiquadStep(const BiquadCoefficients &c, StereoLanes x, StereoLanes &s1,
                                        StereoLanes &s2) noexcept
{
    const StereoLanes y = c[0] * x + s1;
    s1 = c[1] * x - c[3] * y + s2;
    s2 = c[2] * x - c[4] * y;
    const auto tiny = (y < kSmartVoiceFlushLevel) & (y > -kSmartVoiceFlushLevel);
    return tiny ? StereoLanes{} : y;
}

// One sample of one channel (0 left, 1 right).
inline float processStereoBiquad(StereoBiquad &section, float x, int channel) noexcept
{
    return static_cast<float>(transposedBiquadStep(section.coefficients, x, section.s1[channel],
                                                   section.s2[channel]));
}

// New coefficients through the guarded designer; the states are kept.
void redesignStereoBiquad(StereoBiquad &section, std::uint32_t type, double frequencyHz, double q,
                          double gainDb, std::int32_t sampleRate) noexcept;

// Identity coefficients and cleared states.
void resetStereoBiquad(StereoBiquad &section) noexcept;

void clearStereoBiquadStates(StereoBiquad &section) noexcept;

} // namespace zolv::audio
