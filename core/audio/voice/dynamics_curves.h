#pragma once

#include <cmath>

// Detector and gain-computer rules shared by the strip's dynamics stages and the voice module's.
namespace zolv::audio {

// One-pole follower: the attack coefficient when the value rises, the release when it falls.
inline float followLevel(float state, float input, float attackCoeff, float releaseCoeff) noexcept
{
    return input + (state - input) * (input > state ? attackCoeff : releaseCoeff);
}

// Gain smoothing of compressors and de-essers: attack while the gain falls towards the target.
inline double followReductionGain(double gain, double target, float attackCoeff, float releaseCoeff) noexcept
{
    return target + (gain - target) * (gain > target ? attackCoeff : releaseCoeff);
}

// Reduction in dB for a level `over` dB beyond the threshold, with a quadratic soft knee.
inline float kneeReduction(float over, float kneeDb, float slope) noexcept
{
    if (kneeDb > 0.0f && over > -kneeDb / 2.0f && over < kneeDb / 2.0f) {
        const float into = over + kneeDb / 2.0f;
        return slope * into * into / (2.0f * kneeDb);
    }
    return over > 0.0f ? slope * over : 0.0f;
}

// Side-chain high-pass as input minus its one-pole mean; a zero coefficient passes the input.
inline float removeMean(float& mean, float x, float coeff) noexcept
{
    mean += (x - mean) * coeff;
    return coeff > 0.0f ? x - mean : x;
}

} // namespace zolv::audio
