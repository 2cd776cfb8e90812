// The engine's rate converter: stereo 44.1 kHz to the 48 kHz engine rate, in 10 ms output blocks,
// as a capture lane runs it; reported as times real time of the output.
#include "bench/stereo_frames.h"
#include "core/audio/engine/rings/sinc_resampler.h"

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using namespace zolv::engine;

// An endless 44.1 kHz stereo source: a tone with a little of a second one.
struct ToneSource {
    double phase = 0.0;

    bool operator()(float &left, float &right)
    {
        left = float(0.4 * std::sin(phase) + 0.1 * std::sin(7.3 * phase));
        right = -0.8f * left;
        phase += 2.0 * std::numbers::pi * 180.0 / 44100.0;
        return true;
    }
};

void convert441To48(benchmark::State &state, double ratio)
{
    auto resampler = std::make_unique<SincResampler>();
    initSincResampler(*resampler, 44100, 48000);
    ToneSource source;
    std::vector<float> out(2 * zolv::bench::kBlockFrames);
    for (auto _ : state) {
        runSincResampler(*resampler, source, out.data(), zolv::bench::kBlockFrames, ratio);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    zolv::bench::reportRealTime(state);
}

void BM_SincResampler441To48Stereo(benchmark::State &state)
{
    convert441To48(state, 1.0);
}

// With a drift correction, as a lane pulls slightly faster than nominal.
void BM_SincResampler441To48StereoDrifting(benchmark::State &state)
{
    convert441To48(state, 1.002);
}

} // namespace

BENCHMARK(BM_SincResampler441To48Stereo);
BENCHMARK(BM_SincResampler441To48StereoDrifting);
BENCHMARK_MAIN();
