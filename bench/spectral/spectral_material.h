#pragma once

// Material and timing loop shared by the spectral benchmarks and their peer: one second of
// voice-like stereo material at 48 kHz, fed in 480-frame blocks, reported as times real time.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace zolv::bench::spectral {

inline constexpr int kRate = 48000;
inline constexpr int kBlockFrames = 480;
inline constexpr int kBlocks = 100; // one second of material, cycled

// A gliding harmonic tone with a little vibrato; the right channel a little quieter.
inline const std::vector<std::array<float, 2>> &inputFrames()
{
    static const std::vector<std::array<float, 2>> frames = [] {
        std::vector<std::array<float, 2>> result(kBlocks * kBlockFrames);
        double phase = 0.0;
        for (std::size_t n = 0; n < result.size(); ++n) {
            const double t = double(n) / kRate;
            const double frequency = 160.0 + 40.0 * t + 3.0 * std::sin(2.0 * std::numbers::pi * 5.0 * t);
            phase += 2.0 * std::numbers::pi * frequency / kRate;
            double sum = 0.0;
            for (int k = 1; k <= 8; ++k)
                sum += 0.3 / k * std::sin(k * phase);
            result[n] = {float(sum), float(0.8 * sum)};
        }
        return result;
    }();
    return frames;
}

inline void reportRealTime(benchmark::State &state)
{
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()) * kBlockFrames / kRate, benchmark::Counter::kIsRate);
}

// Runs `frame(left, right)` block by block through the material and reports times real time.
template<typename FrameFunction>
void runFrames(benchmark::State &state, FrameFunction frame)
{
    const auto &frames = inputFrames();
    std::size_t position = 0;
    for (auto _ : state) {
        for (int n = 0; n < kBlockFrames; ++n) {
            float left = frames[position + std::size_t(n)][0];
            float right = frames[position + std::size_t(n)][1];
            frame(left, right);
            benchmark::DoNotOptimize(left);
            benchmark::DoNotOptimize(right);
        }
        position = (position + kBlockFrames) % frames.size();
    }
    reportRealTime(state);
}

} // namespace zolv::bench::spectral
