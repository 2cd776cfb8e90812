#pragma once

#include "core/audio/spectral/spectral_constants.h"

#include <algorithm>
#include <cmath>
#include <numbers>

// Small per-frame helpers shared by the voice transform and the voice changer.
namespace zolv::audio {

// Non-finite samples become 0, others are held within ±64.
inline float cleanSample(float sample)
{
    if (!std::isfinite(sample))
        return 0.0f;
    return std::clamp(sample, -spectral::kSampleLimit, spectral::kSampleLimit);
}

// 1 - exp(-1 / (seconds × rate)): a one-pole step with that time constant.
inline double onePoleCoefficient(double seconds, double sampleRate)
{
    return 1.0 - std::exp(-1.0 / (seconds * sampleRate));
}

// 1 - exp(-2π·f / rate): a one-pole low-pass with that corner.
inline double onePoleCornerCoefficient(double frequencyHz, double sampleRate)
{
    return 1.0 - std::exp(-2.0 * std::numbers::pi * frequencyHz / sampleRate);
}

// lround(numerator / denominator) for non-negative integers, exact.
inline long roundedRatio(long numerator, long denominator)
{
    return (2 * numerator + denominator) / (2 * denominator);
}

// lround(milliseconds × rate / 1000) frames, at least 1.
inline int framesForMilliseconds(int milliseconds, int sampleRate)
{
    return std::max(1, int(roundedRatio(long(milliseconds) * sampleRate, 1000)));
}

inline float decibelsToGain(float decibels)
{
    return std::pow(10.0f, decibels / 20.0f);
}

} // namespace zolv::audio
