#pragma once

#include "core/audio/voice/voice_dsp_limits.h"

#include <cmath>

// Small single-precision helpers shared by the voice kernels (coefficient rules and flushing).
namespace zolv::audio {

inline constexpr float kTwoPiFloat = 6.2831855f;

// One-pole coefficient of a time constant: exp(-1 / (ms x 0.001 x fs)).
inline float timeConstantCoefficient(float milliseconds, float sampleRate) noexcept
{
    return std::exp(-1.0f / (milliseconds * 0.001f * sampleRate));
}

// One-pole low-pass fraction of a corner frequency: 1 - exp(-2 pi f / fs); 0 for 0 Hz.
inline float cornerCoefficient(float frequencyHz, float sampleRate) noexcept
{
    return 1.0f - std::exp(-kTwoPiFloat * frequencyHz / sampleRate);
}

// Per-frame glide fraction of the 8 ms parameter smoothing: 1 - exp(-1 / (fs x 0.008)).
inline float smoothingFraction(float sampleRate) noexcept
{
    return 1.0f - std::exp(-1.0f / (sampleRate * kSmoothingSeconds));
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

inline float amplitudeToDb(float amplitude) noexcept
{
    return 20.0f * std::log10(std::fmax(kAmplitudeFloor, amplitude));
}

inline float dbToAmplitude(float db) noexcept
{
    return std::pow(10.0f, db / 20.0f);
}

} // namespace zolv::audio
