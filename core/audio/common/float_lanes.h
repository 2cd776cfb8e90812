#pragma once

#include <cstring>

// Four floats side by side in one vector register (GCC and Clang vector extensions). Each lane
// takes exactly the operations, and so the rounding, of the scalar code it replaces.
namespace zolv::audio {

using FloatLanes = float __attribute__((vector_size(16)));

inline FloatLanes loadLanes(const float* source) noexcept
{
    FloatLanes lanes;
    std::memcpy(&lanes, source, sizeof(lanes));
    return lanes;
}

} // namespace zolv::audio
