#pragma once

#include "core/audio/voice/voice_dsp_limits.h"

#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>

namespace zolv::audio {

// b0, b1, b2, a1, a2 of H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
using BiquadCoefficients = std::array<double, kBiquadCoefficientCount>;

inline constexpr BiquadCoefficients kIdentityBiquad{1.0, 0.0, 0.0, 0.0, 0.0};

// Filter shapes of computeBiquadCoefficients; any other value designs the band-pass.
enum BiquadType : std::int32_t {
    BiquadPeaking = 0,
    BiquadLowShelf = 1,
    BiquadHighShelf = 2,
    BiquadHighPass = 3,
    BiquadLowPass = 4,
    BiquadNotch = 5,
    BiquadBandPass = 6,
};

// One second-order section for up to two channels, transposed direct form II in double
// precision. Filtering uses `current`; settings changes write `target` and the audio thread
// glides `current` towards it, so coefficient changes never click.
struct BiquadSection {
    BiquadCoefficients current = kIdentityBiquad;
    BiquadCoefficients target = kIdentityBiquad;
    std::array<double, kBiquadChannelCount> s1{};
    std::array<double, kBiquadChannelCount> s2{};
};

// Filters one sample of one channel (0 or 1). A non-finite result clears that channel's states
// and yields 0, so one bad sample never poisons the filter. Inline: it sits in every inner loop.
inline double processBiquadSection(BiquadSection& section, double x, int channel) noexcept
{
    const BiquadCoefficients& c = section.current;
    double& s1 = section.s1[channel];
    double& s2 = section.s2[channel];
    const double y = c[0] * x + s1;
    const double next1 = c[1] * x - c[3] * y + s2;
    const double next2 = c[2] * x - c[4] * y;
    if (!std::isfinite(y) || !std::isfinite(next1) || !std::isfinite(next2)) {
        s1 = 0.0;
        s2 = 0.0;
        return 0.0;
    }
    constexpr double flush = kDenormalFlushLevel;
    s1 = std::fabs(next1) < flush ? 0.0 : next1;
    s2 = std::fabs(next2) < flush ? 0.0 : next2;
    return y;
}

// Moves each current coefficient by `fraction` of its distance to the target.
inline void glideBiquadSection(BiquadSection& section, float fraction) noexcept
{
    for (int i = 0; i < kBiquadCoefficientCount; ++i)
        section.current[i] += (section.target[i] - section.current[i]) * fraction;
}

// Glides like glideBiquadSection, but not when the last glide under the same fraction left the
// coefficients exactly as they were: that glide is a fixed point and would change nothing again.
// `restFraction` is the caller's record of that fraction; NaN (no fraction equals it) means the
// coefficients may still move, and every write to the section's target or current must set it so.
// Returns whether the coefficients are resting now.
inline bool glideBiquadSectionUnlessResting(BiquadSection& section, float fraction, float& restFraction) noexcept
{
    if (fraction == restFraction)
        return true;
    const BiquadCoefficients before = section.current;
    glideBiquadSection(section, fraction);
    if (std::memcmp(&before, &section.current, sizeof(before)) != 0)
        return false;
    restFraction = fraction;
    return true;
}

// True when the current coefficients pass a finite input unchanged from zero states, leaving the
// states at zero: b0 = 1, b1 = a1 and b2 = a2 (a flat peaking or shelving band, for instance).
inline bool passesUnchanged(const BiquadCoefficients& c) noexcept
{
    return c[0] == 1.0 && c[1] == c[3] && c[2] == c[4];
}

void clearBiquadStates(BiquadSection& section) noexcept;

// Current = target, without glide.
void snapBiquadSection(BiquadSection& section) noexcept;

// Pass-through coefficients (current and target) and cleared states.
void setPassThrough(BiquadSection& section) noexcept;

// Audio-EQ cookbook coefficients divided by a0. Does not validate: see designBiquad.
void computeBiquadCoefficients(BiquadCoefficients& out, int type, double frequencyHz, double q,
                               double gainDb, int sampleRate) noexcept;

} // namespace zolv::audio
