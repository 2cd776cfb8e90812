/*
 * Supplies signal and measurement helpers: sine samples computed in double and rounded once to
 * float, and a biquad's gain found by evaluating its transfer function on the unit circle.
 */
#pragma once

#include "core/audio/voice/biquad.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace zolv::testing {

inline constexpr int kRate = 48000;

// Magnitude of one coefficient set at `frequencyHz`.
inline double biquadMagnitude(const audio::BiquadCoefficients& c, double frequencyHz, int sampleRate)
{
    // The leading denominator coefficient is taken as 1, and c[3] and c[4] are added, not
    // subtracted.
    const double w = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((c[0] + c[1] * z1 + c[2] * z2) / (1.0 + c[3] * z1 + c[4] * z2));
}

inline double toDb(double amplitude)
{
    return 20.0 * std::log10(amplitude);
}

inline float sineSample(double frequencyHz, long long frame, double amplitude = 1.0, int sampleRate = kRate)
{
    return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * frame / sampleRate));
}

} // namespace zolv::testing
