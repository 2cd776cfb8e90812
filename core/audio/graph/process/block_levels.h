#pragma once

#include "core/audio/graph/stages/stage_records.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// Small per-sample and per-block helpers of the block path. Audio thread; no allocation.
namespace zolv::session::graph {

// Non-finite to 0, then clamped to +-limit.
inline float sanitizeSample(float sample, float limit)
{
    if (!std::isfinite(sample))
        return 0.0f;
    return std::clamp(sample, -limit, limit);
}

// One-pole step of value toward target; snaps once the step no longer changes the value.
inline void glide(float &value, float target, float coefficient)
{
    const float next = value + (target - value) * coefficient;
    value = next == value ? target : next;
}

// Peak and RMS of each side of an interleaved stereo block (squares summed in double); zeros for
// an empty block.
inline LevelQuartet measureLevels(const float *block, std::uint64_t frames)
{
    LevelQuartet levels;
    if (frames == 0)
        return levels;
    double sumLeft = 0.0;
    double sumRight = 0.0;
    for (std::uint64_t i = 0; i < frames; ++i) {
        const float left = block[2 * i];
        const float right = block[2 * i + 1];
        levels.peakLeft = std::max(levels.peakLeft, std::abs(left));
        levels.peakRight = std::max(levels.peakRight, std::abs(right));
        sumLeft += double(left) * left;
        sumRight += double(right) * right;
    }
    levels.rmsLeft = static_cast<float>(std::sqrt(sumLeft / double(frames)));
    levels.rmsRight = static_cast<float>(std::sqrt(sumRight / double(frames)));
    return levels;
}

// Mono sample m of `count` evenly spaced over the block: frame m * frames / count.
inline float evenlySpacedSample(const float *block, std::uint64_t frames, std::uint64_t count, std::uint64_t m)
{
    const std::uint64_t frame = m * frames / count;
    return 0.5f * (block[2 * frame] + block[2 * frame + 1]);
}

inline void zeroFrames(std::vector<float> &buffer, std::uint64_t frames)
{
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(2 * frames, buffer.size())), 0.0f);
}

} // namespace zolv::session::graph
