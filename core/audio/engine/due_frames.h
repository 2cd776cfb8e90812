#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zolv::engine {

// The most engine frames one timer cycle processes; what is due beyond that carries over.
inline constexpr std::uint32_t kMaxCycleFrames = 256;

// The whole frames a timer cycle takes of `due` (engine frames, fractional): floor, limited to
// 0..kMaxCycleFrames, rounded down to a multiple of `quantum`. The caller carries the rest.
inline std::uint32_t wholeDueFrames(double due, std::uint32_t quantum)
{
    std::uint32_t frames = std::uint32_t(std::clamp(std::floor(due), 0.0, double(kMaxCycleFrames)));
    return frames - frames % quantum;
}

} // namespace zolv::engine
