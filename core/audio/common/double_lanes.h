#pragma once

#include <cstring>

// Two doubles side by side in one vector register (GCC and Clang vector extensions). Each lane
// takes exactly the operations, and so the rounding, of the scalar code it replaces; kernels use
// it where the compiler does not pair independent sums by itself.
namespace zolv::audio {

using DoubleLanes = double __attribute__((vector_size(16)));

inline DoubleLanes loadLanes(const double* source) noexcept
{
    DoubleLanes lanes;
    std::memcpy(&lanes, source, sizeof(lanes));
    return lanes;
}

inline void storeLanes(double* destination, DoubleLanes lanes) noexcept
{
    std::memcpy(destination, &lanes, sizeof(lanes));
}

} // namespace zolv::audio
