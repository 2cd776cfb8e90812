#pragma once

#include "core/audio/effect_kernels/effect_constants.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

// Pieces every built-in effect kernel shares: the sample-rate check at creation, level meters
// and block processing over a kernel's per-frame call.
namespace zolv::audio {

// Throws std::invalid_argument with the effects' common text outside 8000..96000 Hz.
// Control side, at creation.
void requireEffectSampleRate(int sampleRate);

// Peak and RMS of a stereo signal as the effect inspectors show them: a 300 ms one-pole mean
// square of the two channels' average power, and a peak that decays at the same pace.
// The mean square runs in double precision: in single precision a 300 ms step stalls short of a
// steady level. Written by the audio thread per frame; read by the same thread between frames.
struct EffectLevelMeter {
    float peak = 0.0f;
    float rms = 0.0f;
    double meanSquare = 0.0;
};

// 1 - exp(-1 / (0.3 fs)).
inline float levelMeterCoefficient(int sampleRate) noexcept
{
    return 1.0f - std::exp(-1.0f / (kMeterSeconds * static_cast<float>(sampleRate)));
}

inline void updateLevelMeter(EffectLevelMeter& meter, float left, float right, float coefficient) noexcept
{
    const double power = (static_cast<double>(left) * left + static_cast<double>(right) * right) * 0.5;
    meter.meanSquare += coefficient * (power - meter.meanSquare);
    meter.rms = static_cast<float>(std::sqrt(std::max(0.0, meter.meanSquare)));
    meter.peak = std::max((1.0f - coefficient) * meter.peak, std::max(std::fabs(left), std::fabs(right)));
}

// Runs a kernel's processFrame(left, right) over interleaved stereo frames in place.
template <typename Kernel>
void processStereoFrames(Kernel& kernel, float* interleaved, std::size_t frames) noexcept
{
    for (std::size_t n = 0; n < frames; ++n)
        kernel.processFrame(interleaved[2 * n], interleaved[2 * n + 1]);
}

} // namespace zolv::audio
