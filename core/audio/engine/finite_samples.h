#pragma once

#include <cmath>

namespace zolv::engine {

// A sample as it may be mixed: NaN and infinities become silence, so one bad value from a device or
// a module cannot spread through every sum it reaches.
inline float finiteOrZero(float sample) noexcept
{
    return std::isfinite(sample) ? sample : 0.0f;
}

} // namespace zolv::engine
