#pragma once

#include "core/session/common/float_range.h"

#include <cstdint>
#include <type_traits>

namespace zolv::session {

// Settings of the noise suppression ("denoise" and "oss.denoise" effects). Read as it stands by
// the denoise processor.
struct DenoiseSettings {
    bool enabled = true;
    std::int32_t mode = 0; // 0 speech, 1 singing
    float strength = 1.0f;
    bool preserveNatural = false;
    bool preserveHigh = false;
    float residualAttenuationDb = 0.0f; // gate on the residual between words
};

static_assert(std::is_trivially_copyable_v<DenoiseSettings>);
static_assert(std::is_standard_layout_v<DenoiseSettings>);

// The ranges the denoise processor accepts; the flags are not looked at.
inline bool isValidDenoiseSettings(const DenoiseSettings &settings)
{
    return static_cast<std::uint32_t>(settings.mode) <= 1u && isFiniteWithin(settings.strength, 0.0f, 1.0f)
        && isFiniteWithin(settings.residualAttenuationDb, 0.0f, 12.0f);
}

} // namespace zolv::session
