/*
 * Throws for an effect sample rate outside the shared limits; the limits themselves, 8000 and
 * 96000, pass.
 */
#include "core/audio/effect_kernels/effect_kernel_support.h"

#include <stdexcept>

namespace zolv::audio {

void requireEffectSampleRate(int sampleRate)
{
    if (sampleRate < kEffectMinSampleRate || sampleRate > kEffectMaxSampleRate)
        throw std::invalid_argument(kEffectSampleRateError);
}

} // namespace zolv::audio
