/*
 * Bounds control values and samples on the way into a module and checks its audio on the way out.
 * limitValue wraps and clamps by port flags, limitInputSample clamps single samples, and
 * writeInterleavedOutput joins two channels after checking both.
 */
#include "lib/dsp-modules/signal_guards.h"

#include "lib/dsp-modules/lsp_constants.h"

#include <cmath>
#include <cstring>

namespace zolv::lsp {

namespace {

float flushDenormal(float sample)
{
    return std::fpclassify(sample) == FP_SUBNORMAL ? std::copysign(0.0f, sample) : sample;
}

bool allFinite(const float *samples, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!std::isfinite(samples[i]))
            return false;
    }
    return true;
}

} // namespace

float limitValue(std::uint32_t flags, float minimum, float maximum, float value)
{
    constexpr std::uint32_t wrapping = kFlagUpperBound | kFlagLowerBound | kFlagCyclic;
    if ((flags & wrapping) == wrapping) {
        if (maximum > minimum) {
            const float range = maximum - minimum;
            // In a range of 0 to 360, 370 becomes 10; -30 stays negative after fmod and gets one
            // range added, giving 330. The maximum itself wraps to the minimum. Equal bounds skip
            // the wrap, as fmod by 0 yields NaN.
            value = minimum + std::fmod(value - minimum, range);
            if (value < minimum)
                value += range;
        } else if (minimum > maximum) {
            const float range = minimum - maximum;
            value = maximum + std::fmod(value - maximum, range);
            if (value < maximum)
                value += range;
        }
    }
    if ((flags & kFlagUpperBound) != 0 && value > maximum)
        value = maximum;
    if ((flags & kFlagLowerBound) != 0 && value < minimum)
        value = minimum;
    return value;
}

float limitInputSample(float sample)
{
    // Tested first because NaN fails both comparisons below and would be returned as it is;
    // infinities are caught by them.
    if (std::isnan(sample))
        return -kInputSampleLimit;
    if (sample > kInputSampleLimit)
        return kInputSampleLimit;
    if (sample < -kInputSampleLimit)
        return -kInputSampleLimit;
    return sample;
}

bool writeInterleavedOutput(const float *left, const float *right, float *output,
                            std::uint32_t frames)
{
    // A module that produced NaN or infinity has lost its state: the whole block is silenced
    // rather than patched sample by sample.
    if (!allFinite(left, frames) || !allFinite(right, frames)) {
        // Both channels are checked before anything is written, so output never holds part of a
        // rejected block.
        std::memset(output, 0, sizeof(float) * 2 * frames);
        return false;
    }
    for (std::uint32_t j = 0; j < frames; ++j) {
        output[2 * j] = flushDenormal(left[j]);
        output[2 * j + 1] = flushDenormal(right[j]);
    }
    return true;
}

} // namespace zolv::lsp
