#pragma once

#include "core/audio/smart_voice/smart_voice_constants.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

// A non-finite sample becomes 0; the rest is clamped to ±64, so nothing huge reaches a filter.
inline float limitSample(float value) noexcept
{
    if (!std::isfinite(value))
        return 0.0f;
    return std::clamp(value, -kSmartVoiceSampleLimit, kSmartVoiceSampleLimit);
}

// Finite and within ±64: the processor's acceptance test for a sample.
inline bool isAcceptableSample(float value) noexcept
{
    return std::isfinite(value) && std::fabs(value) <= kSmartVoiceSampleLimit;
}

} // namespace zolv::audio
