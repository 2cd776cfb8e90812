#pragma once

#include <cstring>

// Two doubles or four floats side by side in one vector register (GCC and Clang vector
// extensions). Each lane takes exactly the operations, and so the rounding, of the scalar code it
// replaces; kernels use them where the compiler does not pair independent sums by itself.
namespace zolv::audio {

using DoubleLanes = double __attribute__((vector_size(16)));
using FloatLanes = float __attribute__((vector_size(16)));

template <typename Lanes, typename Scalar>
Lanes loadLanesOf(const Scalar* source) noexcept
{
    Lanes lanes;
    std::memcpy(&lanes, source, sizeof(lanes));
    return lanes;
}

inline DoubleLanes loadLanes(const double* source) noexcept
{
    return loadLanesOf<DoubleLanes>(source);
}

inline FloatLanes loadLanes(const float* source) noexcept
{
    return loadLanesOf<FloatLanes>(source);
}

inline void storeLanes(double* destination, DoubleLanes lanes) noexcept
{
    std::memcpy(destination, &lanes, sizeof(lanes));
}

} // namespace zolv::audio
