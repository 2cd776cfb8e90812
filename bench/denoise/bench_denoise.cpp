// The denoise processor at each supported rate on a mono source (both channels identical), as
// times real time ("x_realtime": seconds of audio processed per second of processing). At 44.1
// and 96 kHz the rate adapter's two 256-tap filters come on top of RNNoise.
#include "core/audio/denoise/denoise_processor.h"

#include "tests/fixtures/noisy_speech.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace zolv::audio;

namespace {

constexpr int kBlockFrames = 480;

void BM_DenoiseProcessor(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    zolv::session::DenoiseSettings settings;
    settings.residualAttenuationDb = 6.0f;
    auto processor = DenoiseProcessor::create(settings, rate);
    std::vector<float> mono = zolv::testing::makeNoisySpeech(rate, 2, 10.0, 5, 0.3).mixture;
    mono.resize(mono.size() / kBlockFrames * kBlockFrames);
    std::size_t position = 0;
    for (auto _ : state) {
        for (int n = 0; n < kBlockFrames; ++n) {
            float left = mono[position + n], right = left;
            processor->processFrame(left, right);
            benchmark::DoNotOptimize(left);
        }
        position = (position + kBlockFrames) % mono.size();
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlockFrames / rate, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_DenoiseProcessor)->ArgName("rate")->Arg(44100)->Arg(48000)->Arg(96000)->UseRealTime();

BENCHMARK_MAIN();
