#pragma once

// Shared material and timing loop of the per-frame kernel benchmarks: a 10 ms stereo block at
// 48 kHz of speech-like material, and a loop that reports times real time ("x_realtime": seconds
// of audio processed per second of processing).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace zolv::bench {

inline constexpr int kRate = 48000;
inline constexpr int kBlockFrames = 480;

// A low tone, a sibilant tone, the right channel inverted and a little quieter.
inline const std::vector<std::array<float, 2>> &inputBlock()
{
    static const std::vector<std::array<float, 2>> block = [] {
        std::vector<std::array<float, 2>> frames(kBlockFrames);
        for (int n = 0; n < kBlockFrames; ++n) {
            const double t = static_cast<double>(n) / kRate;
            const float x = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 180.0 * t)
                                               + 0.1 * std::sin(2.0 * std::numbers::pi * 6300.0 * t));
            frames[n] = {x, -0.8f * x};
        }
        return frames;
    }();
    return block;
}

inline void reportRealTime(benchmark::State &state, int framesPerIteration = kBlockFrames)
{
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * framesPerIteration / kRate, benchmark::Counter::kIsRate);
}

// Runs `frame(left, right)` over the block each iteration and reports times real time.
template <typename FrameFunction>
void runFrames(benchmark::State &state, FrameFunction frame)
{
    const auto &block = inputBlock();
    for (auto _ : state) {
        for (const auto &input : block) {
            float left = input[0], right = input[1];
            frame(left, right);
            benchmark::DoNotOptimize(left);
            benchmark::DoNotOptimize(right);
        }
    }
    reportRealTime(state);
}

} // namespace zolv::bench
