#pragma once

#include "core/session/common/float_range.h"

#include <array>
#include <cstdint>
#include <type_traits>

namespace zolv::session {

inline constexpr int kAdaptiveEqBandCount = 3; // low, mid, high

// Settings of the adaptive equaliser ("adaptiveeq" effect): which bands may adapt, the tonal
// target (presets 0 to 2, 3 custom from targetDb), amount and learning time. Read as it stands
// by the adaptive EQ kernel.
struct AdaptiveEqSettings {
    bool enabled = true;
    bool freeze = false;
    bool matchLevel = true;
    std::array<bool, kAdaptiveEqBandCount> bands{true, true, true};
    std::int32_t target = 0;
    std::array<float, kAdaptiveEqBandCount> targetDb{0.0f, -8.0f, -16.0f};
    float strength = 1.0f;
    float learnSeconds = 8.0f;
};

static_assert(std::is_trivially_copyable_v<AdaptiveEqSettings>);
static_assert(std::is_standard_layout_v<AdaptiveEqSettings>);
static_assert(sizeof(AdaptiveEqSettings) == 32);

inline constexpr std::uint32_t kAdaptiveEqTargetMaximum = 3;

// The ranges the adaptive EQ kernel accepts; the flags are not looked at.
inline bool isValidAdaptiveEqSettings(const AdaptiveEqSettings &settings)
{
    for (float level : settings.targetDb) {
        if (!isFiniteWithin(level, -60.0f, 20.0f))
            return false;
    }
    return static_cast<std::uint32_t>(settings.target) <= kAdaptiveEqTargetMaximum
        && isFiniteWithin(settings.strength, 0.0f, 1.0f) && isFiniteWithin(settings.learnSeconds, 0.1f, 60.0f);
}

} // namespace zolv::session
