#pragma once

#include "core/session/common/float_range.h"

#include <cstdint>
#include <type_traits>

namespace zolv::session {

// Settings of the stereo tool ("stereo" effect): swap and invert the channels, then width, mono,
// one side or side only, and an output level. Read as it stands by the stereo kernel.
struct StereoSettings {
    bool enabled = true;
    bool swap = false;
    bool invertLeft = false;
    bool invertRight = false;
    std::int32_t mode = 0; // 0 width, 1 mono, 2 left only, 3 right only, 4 mono, 5 side only
    float width = 1.0f;
    float outputDb = 0.0f;
};

static_assert(std::is_trivially_copyable_v<StereoSettings>);
static_assert(std::is_standard_layout_v<StereoSettings>);

inline constexpr std::uint32_t kStereoModeMaximum = 5;

// The ranges the stereo kernel accepts; the flags are not looked at.
inline bool isValidStereoSettings(const StereoSettings &settings)
{
    return static_cast<std::uint32_t>(settings.mode) <= kStereoModeMaximum
        && isFiniteWithin(settings.width, 0.0f, 2.0f) && isFiniteWithin(settings.outputDb, -24.0f, 12.0f);
}

} // namespace zolv::session
