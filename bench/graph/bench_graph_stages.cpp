// Cost of the graph's linear-phase equaliser: the design of the largest kernel (524289 taps), and
// the convolver on a stereo 48 kHz stream reported as times real time ("x_realtime": seconds of
// audio processed per second of processing).
#include "core/audio/graph/stage_kernels/linear_phase_eq/linear_phase_eq.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

using namespace zolv::audio;
using zolv::session::VoiceChainSettings;

namespace {

constexpr int kRate = 48000;

VoiceChainSettings oneBand(std::int32_t type, float hz, float q, float gainDb, std::int32_t slope)
{
    VoiceChainSettings settings;
    settings.eqBandEnabled.fill(false);
    settings.eqBandEnabled[0] = true;
    settings.eqType[0] = type;
    settings.eqHz[0] = hz;
    settings.eqQ[0] = q;
    settings.eqDb[0] = gainDb;
    settings.eqSlope[0] = slope;
    return settings;
}

// The sharpest bell at the bottom of the band at 96000 Hz: every length up to 524289 taps is
// tried, and the last one passes both checks in full.
void BM_DesignLargestKernel(benchmark::State &state)
{
    const VoiceChainSettings settings = oneBand(0, 20.0f, 18.0f, 18.0f, 12);
    std::size_t taps = 0;
    for (auto _ : state) {
        const auto equaliser = LinearPhaseEq::design(settings, 96000);
        taps = equaliser ? equaliser->kernelTaps() : 0;
        benchmark::DoNotOptimize(taps);
    }
    if (taps != 524289)
        state.SkipWithError("the design did not end at 524289 taps");
    state.counters["kernel_taps"] = static_cast<double>(taps);
}
BENCHMARK(BM_DesignLargestKernel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One second of stereo noise per iteration through a designed kernel of the given length.
void BM_Convolver(benchmark::State &state)
{
    const VoiceChainSettings settings = state.range(0) == 2049 ? oneBand(0, 1000.0f, 1.0f, 6.0f, 12)
                                                               : oneBand(3, 40.0f, 0.707f, 0.0f, 24);
    const auto equaliser = LinearPhaseEq::design(settings, kRate);
    if (!equaliser || equaliser->kernelTaps() != std::size_t(state.range(0))) {
        state.SkipWithError("unexpected kernel length");
        return;
    }
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> input(2 * kRate);
    for (float &sample : input)
        sample = noise(generator);
    for (auto _ : state) {
        for (int n = 0; n < kRate; ++n) {
            float left = input[2 * n], right = input[2 * n + 1];
            equaliser->processFrame(&left, &right);
            benchmark::DoNotOptimize(left);
            benchmark::DoNotOptimize(right);
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Convolver)->Arg(2049)->Arg(16385)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
