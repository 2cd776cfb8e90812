#pragma once

#include "core/audio/voice/voice_dsp_limits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <numbers>
#include <type_traits>

// Sample math shared by the voice kernels and the spectral voice processors: coefficient rules,
// decibels, frame counts, flushing and cleaning. Each rule exists once; where callers keep
// different precisions the rule is a template over the floating-point type of its first argument.
namespace zolv::audio {

inline constexpr float kTwoPiFloat = 6.2831855f;

// 1 - exp(-1 / (seconds x fs)): the per-sample step of a one-pole smoother with that time constant.
template <std::floating_point T>
T onePoleStep(T seconds, std::type_identity_t<T> sampleRate) noexcept
{
    return T(1) - std::exp(T(-1) / (seconds * sampleRate));
}

// One-pole low-pass fraction of a corner frequency: 1 - exp(-2 pi f / fs); 0 for 0 Hz.
template <std::floating_point T>
T cornerCoefficient(T frequencyHz, std::type_identity_t<T> sampleRate) noexcept
{
    return T(1) - std::exp(-(T(2) * std::numbers::pi_v<T>) * frequencyHz / sampleRate);
}

// One-pole coefficient of a time constant: exp(-1 / (ms x 0.001 x fs)).
inline float timeConstantCoefficient(float milliseconds, float sampleRate) noexcept
{
    return std::exp(-1.0f / (milliseconds * 0.001f * sampleRate));
}

// Per-frame glide fraction of the 8 ms parameter smoothing: 1 - exp(-1 / (fs x 0.008)).
inline float smoothingFraction(float sampleRate) noexcept
{
    return onePoleStep(kSmoothingSeconds, sampleRate);
}

// One frame of parameter smoothing: value moves the given fraction of the way to target.
inline void smoothTowardTarget(float& value, float target, float fraction) noexcept
{
    value += (target - value) * fraction;
}

// Whether smoothTowardTarget leaves the value exactly as it is (at its target, or where the step
// rounds away next to it): then every later step under the same fraction does too.
inline bool smoothingRests(float value, float target, float fraction) noexcept
{
    float next = value;
    smoothTowardTarget(next, target, fraction);
    return std::bit_cast<std::uint32_t>(next) == std::bit_cast<std::uint32_t>(value);
}

// 0.45 fs, the upper frequency limit, computed in single precision as the settings do.
inline float upperFrequencyLimit(float sampleRate) noexcept
{
    return sampleRate * 0.45f;
}

inline float flushDenormal(float value) noexcept
{
    return std::fabs(value) < kDenormalFlushLevel ? 0.0f : value;
}

// Non-finite samples become 0, others are held within ±64.
inline float cleanSample(float sample) noexcept
{
    if (!std::isfinite(sample))
        return 0.0f;
    return std::clamp(sample, -kSampleLimit, kSampleLimit);
}

inline float amplitudeToDb(float amplitude) noexcept
{
    return 20.0f * std::log10(std::fmax(kAmplitudeFloor, amplitude));
}

inline float dbToAmplitude(float db) noexcept
{
    // 10^(±0) is exactly 1: no gain change needs no power function.
    return db == 0.0f ? 1.0f : std::pow(10.0f, db / 20.0f);
}

// Amplitude bounds for level decisions that skip the logarithm: an amplitude at or above
// amplitudeSurelyAbove(db) has an amplitudeToDb above db, one at or below amplitudeSurelyBelow(db)
// has one below db, by a margin far wider than the rounding of amplitudeToDb. A NaN level
// passes neither test.
inline float amplitudeSurelyAbove(float db) noexcept
{
    const double bound = std::pow(10.0, (static_cast<double>(db) + kLevelDecisionMarginDb) / 20.0);
    return std::nextafter(static_cast<float>(bound), std::numeric_limits<float>::infinity());
}

inline float amplitudeSurelyBelow(float db) noexcept
{
    const double bound = std::pow(10.0, (static_cast<double>(db) - kLevelDecisionMarginDb) / 20.0);
    if (!(bound > kAmplitudeFloor)) // every amplitude reads at least the floor's -180 dB
        return -1.0f;
    return std::nextafter(static_cast<float>(bound), 0.0f);
}

// lround(numerator / denominator) for non-negative integers, exact.
inline long roundedRatio(long numerator, long denominator) noexcept
{
    return (2 * numerator + denominator) / (2 * denominator);
}

// lround(milliseconds x fs / 1000) frames, at least 1.
inline int framesForMilliseconds(int milliseconds, int sampleRate) noexcept
{
    return std::max(1, int(roundedRatio(long(milliseconds) * sampleRate, 1000)));
}

} // namespace zolv::audio
