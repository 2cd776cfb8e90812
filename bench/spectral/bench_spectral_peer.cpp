// The peer of the spectral benchmarks: librubberband's real-time pitch shifter, formants preserved,
// +7 semitones, on the same material in the same 480-frame blocks, so that the ratio of their
// figures comes from one run. Built only where librubberband is installed (benchmark-only).
#include "bench/spectral/spectral_material.h"

#include <rubberband/RubberBandStretcher.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace zolv::bench::spectral;
using RubberBand::RubberBandStretcher;

void runPeer(benchmark::State &state, RubberBandStretcher::Options engine)
{
    // Threading off: in real-time mode it runs on the caller's thread anyway, as ours do.
    RubberBandStretcher stretcher(kRate, 2,
                                  RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionFormantPreserved
                                      | RubberBandStretcher::OptionThreadingNever | engine);
    stretcher.setPitchScale(std::exp2(7.0 / 12.0));
    stretcher.setMaxProcessSize(kBlockFrames);

    // The material as planar blocks, as the library takes it.
    const auto &frames = inputFrames();
    std::vector<float> left(frames.size()), right(frames.size());
    for (std::size_t n = 0; n < frames.size(); ++n) {
        left[n] = frames[n][0];
        right[n] = frames[n][1];
    }
    // Room for the output of a block, and for what the library may hold back and release at once.
    std::vector<float> outputLeft(8 * kBlockFrames), outputRight(8 * kBlockFrames);
    float *outputs[2] = {outputLeft.data(), outputRight.data()};

    std::size_t position = 0;
    std::size_t retrieved = 0;
    for (auto _ : state) {
        const float *inputs[2] = {left.data() + position, right.data() + position};
        stretcher.process(inputs, kBlockFrames, false);
        for (int available = stretcher.available(); available > 0; available = stretcher.available())
            retrieved += stretcher.retrieve(outputs, std::min<std::size_t>(std::size_t(available), outputLeft.size()));
        benchmark::DoNotOptimize(outputLeft.data());
        benchmark::ClobberMemory();
        position = (position + kBlockFrames) % frames.size();
    }
    // A shifter that kept its output back would be timed on less work than ours.
    state.counters["output_share"] = double(retrieved) / (double(state.iterations()) * kBlockFrames);
    reportRealTime(state);
}

void BM_RubberBandFaster(benchmark::State &state)
{
    runPeer(state, RubberBandStretcher::OptionEngineFaster);
}
BENCHMARK(BM_RubberBandFaster);

void BM_RubberBandFiner(benchmark::State &state)
{
    runPeer(state, RubberBandStretcher::OptionEngineFiner);
}
BENCHMARK(BM_RubberBandFiner);

} // namespace
