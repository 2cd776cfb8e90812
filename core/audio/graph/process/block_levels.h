#pragma once

#include "core/audio/graph/stages/stage_records.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

// Small per-sample and per-block helpers of the block path. Audio thread; no allocation.
namespace zolv::session::graph {

// Non-finite to 0, then clamped to +-limit (written without branches, so loops vectorise).
inline float sanitizeSample(float sample, float limit)
{
    const bool finite = std::abs(sample) <= std::numeric_limits<float>::max(); // false for NaN and inf
    const float clamped = sample < -limit ? -limit : sample > limit ? limit : sample;
    return finite ? clamped : 0.0f;
}

// Crossfade curves over x in 0..1: x^2 (3 - 2x) and x^3 (6x^2 - 15x + 10).
inline float smoothstep(float x)
{
    return x * x * (3.0f - 2.0f * x);
}

inline float smootherStep(float x)
{
    return x * x * x * (x * (6.0f * x - 15.0f) + 10.0f);
}

// One-pole step of value toward target; snaps once the step no longer changes the value.
inline void glide(float &value, float target, float coefficient)
{
    const float next = value + (target - value) * coefficient;
    value = next == value ? target : next;
}

// Multiplies a block by a gain that glides from `current` toward `target` frame by frame;
// returns where it arrived. A settled gain is a plain multiplication.
inline float applyGlidingGain(float *block, std::uint64_t frames, float current, float target, float coefficient)
{
    std::uint64_t j = 0;
    for (; j < frames && current != target; ++j) {
        glide(current, target, coefficient);
        block[2 * j] *= current;
        block[2 * j + 1] *= current;
    }
    if (current != 1.0f) {
        for (std::uint64_t i = 2 * j; i < 2 * frames; ++i)
            block[i] *= current;
    }
    return current;
}

// Peak and RMS of each side of an interleaved stereo block (squares summed in double); zeros for
// an empty block.
// Accumulates peak and sum of squares (in double) of stereo frames, for blocks metered while they
// are written.
struct LevelAccumulator {
    float peakLeft = 0.0f;
    float peakRight = 0.0f;
    double sumLeft = 0.0;
    double sumRight = 0.0;

    void add(float left, float right)
    {
        peakLeft = std::max(peakLeft, std::abs(left));
        peakRight = std::max(peakRight, std::abs(right));
        sumLeft += double(left) * left;
        sumRight += double(right) * right;
    }

    LevelQuartet levels(std::uint64_t frames) const
    {
        LevelQuartet result;
        if (frames == 0)
            return result;
        result.peakLeft = peakLeft;
        result.peakRight = peakRight;
        result.rmsLeft = static_cast<float>(std::sqrt(sumLeft / double(frames)));
        result.rmsRight = static_cast<float>(std::sqrt(sumRight / double(frames)));
        return result;
    }
};

// Peak and RMS of each side of an interleaved stereo block (squares summed in double); zeros for
// an empty block.
inline LevelQuartet measureLevels(const float *block, std::uint64_t frames)
{
    LevelAccumulator accumulator;
    for (std::uint64_t i = 0; i < frames; ++i)
        accumulator.add(block[2 * i], block[2 * i + 1]);
    return accumulator.levels(frames);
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
