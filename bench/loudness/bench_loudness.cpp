// Cost of the loudness meter and the loudness comparison on a stereo 48 kHz stream, reported as
// times real time ("x_realtime": seconds of audio processed per second of processing).
#include "core/audio/loudness/loudness_comparison.h"
#include "core/audio/loudness/loudness_meter.h"

#include "bench/stereo_frames.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace zolv::audio;

namespace {

using zolv::bench::kRate;
constexpr int kBlockFrames = 1024;
constexpr int kBlocks = 47; // about a second of material, cycled

std::vector<float> material(double level)
{
    std::vector<float> out(2 * kBlockFrames * kBlocks);
    for (std::size_t n = 0; n < out.size() / 2; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const float x = static_cast<float>(level * (std::sin(2.0 * std::numbers::pi * 440.0 * t)
                                                    + 0.3 * std::sin(2.0 * std::numbers::pi * 3100.0 * t)));
        out[2 * n] = x;
        out[2 * n + 1] = 0.9f * x;
    }
    return out;
}

void BM_LoudnessMeter(benchmark::State &state)
{
    auto meter = LoudnessMeter::create(kRate, kBlockFrames);
    const auto signal = material(0.3);
    int block = 0;
    for (auto _ : state) {
        meter->addFrames(signal.data() + 2 * kBlockFrames * block, kBlockFrames);
        block = (block + 1) % kBlocks;
    }
    zolv::bench::reportRealTime(state, kBlockFrames);
}
BENCHMARK(BM_LoudnessMeter);

// Four meters and the matched outputs once the comparison has matched.
void BM_LoudnessComparison(benchmark::State &state)
{
    auto comparison = LoudnessComparison::create(kRate, kBlockFrames, 0, 0);
    const auto a = material(0.3), b = material(0.15);
    int block = 0;
    for (auto _ : state) {
        comparison->process(a.data() + 2 * kBlockFrames * block, b.data() + 2 * kBlockFrames * block, kBlockFrames);
        block = (block + 1) % kBlocks;
    }
    state.counters["matched"] = comparison->state() == LoudnessComparison::Matched ? 1 : 0;
    zolv::bench::reportRealTime(state, kBlockFrames);
}
BENCHMARK(BM_LoudnessComparison);

} // namespace

BENCHMARK_MAIN();
