#pragma once

#include "core/session/common/float_range.h"

#include <cstdint>
#include <type_traits>

namespace zolv::session {

// Settings of the soft clipper ("softclip" effect): drive into a saturating curve under a
// ceiling, run oversampled, with a dry/wet mix. Read as it stands by the soft-clip kernel.
struct SoftClipSettings {
    bool enabled = true;
    float driveDb = 0.0f;
    float ceilingDb = 0.0f;
    float knee = 0.5f; // 0 hard clip, 1 softest
    float wet = 1.0f;
    float outputDb = 0.0f;
    std::int32_t oversample = 4; // 1, 2, 4 or 8
};

static_assert(std::is_trivially_copyable_v<SoftClipSettings>);
static_assert(std::is_standard_layout_v<SoftClipSettings>);
static_assert(sizeof(SoftClipSettings) == 28);

inline bool isValidSoftClipOversample(std::int32_t factor)
{
    return factor == 1 || factor == 2 || factor == 4 || factor == 8;
}

// The ranges the soft-clip kernel accepts; the enabled flag is not looked at.
inline bool isValidSoftClipSettings(const SoftClipSettings &settings)
{
    return isFiniteWithin(settings.driveDb, -24.0f, 36.0f) && isFiniteWithin(settings.ceilingDb, -24.0f, 0.0f)
        && isFiniteWithin(settings.knee, 0.0f, 1.0f) && isFiniteWithin(settings.wet, 0.0f, 1.0f)
        && isFiniteWithin(settings.outputDb, -24.0f, 12.0f) && isValidSoftClipOversample(settings.oversample);
}

} // namespace zolv::session
