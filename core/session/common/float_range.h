#pragma once

#include <cmath>

// Range tests on the 32-bit values of settings records, as the DSP kernels check them.

namespace zolv::session {

// Finite and within [low, high]; a negative zero passes a range that starts at 0.
inline bool isFiniteWithin(float value, float low, float high)
{
    return std::isfinite(value) && value >= low && value <= high;
}

inline bool isFiniteMagnitudeAtMost(float value, float limit)
{
    return std::isfinite(value) && std::fabs(value) <= limit;
}

} // namespace zolv::session
