// Cost of the reverb kernel and the reverb module on a stereo 48 kHz stream, reported as times
// real time ("x_realtime": seconds of audio processed per second of processing).
#include "core/audio/modules/reverb_module.h"
#include "core/audio/reverb/reverb_kernel.h"

#include "bench/stereo_frames.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace zolv::audio;

namespace {

using zolv::bench::kBlockFrames;
using zolv::bench::kRate;

// One block of a 220 Hz sine at peak scale, one channel only. A negative scale flips the sign, so
// planar(0.5f) and planar(-0.4f) differ in level and polarity.
std::vector<float> planar(float scale)
{
    std::vector<float> out(kBlockFrames);
    for (int n = 0; n < kBlockFrames; ++n)
        out[n] = scale * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * n / kRate));
    return out;
}

// Steady settings, or a new room every block so that every call runs a transition.
void BM_ReverbKernel(benchmark::State &state)
{
    const bool changing = state.range(0) != 0;
    ReverbKernel kernel;
    ReverbKernelConfig config;
    config.maxBlockSize = kBlockFrames;
    kernel.configure(config);
    // Inputs and outputs are allocated before the timed loop, so the figure holds the parameter
    // change and the processing but no allocation of these buffers.
    const auto inLeft = planar(0.5f), inRight = planar(-0.4f);
    std::vector<float> outLeft(kBlockFrames), outRight(kBlockFrames);
    const float *inputs[2] = {inLeft.data(), inRight.data()};
    float *outputs[2] = {outLeft.data(), outRight.data()};
    int round = 0;
    for (auto _ : state) {
        // round counts up after the test, so the first block asks for 120 ms, the second for 60
        // ms, the third for 120 ms again: no two blocks in a row share a value.
        if (changing)
            kernel.parameter(ReverbKernel::RoomMs).value = (round++ % 2) ? 60.0 : 120.0;
        kernel.process(inputs, outputs, kBlockFrames);
        benchmark::DoNotOptimize(outLeft.data());
    }
    zolv::bench::reportRealTime(state);
}
BENCHMARK(BM_ReverbKernel)->Arg(0)->Arg(1)->ArgName("transitions");

void BM_ReverbModule(benchmark::State &state)
{
    zolv::opensource::ReverbModule module({{"roomMs", 120.0}, {"rt20", 2.0}});
    QByteArray error;
    module.prepare({kRate, 2, kBlockFrames}, error);
    std::vector<float> input(2 * kBlockFrames), output(2 * kBlockFrames);
    // The module takes interleaved samples, unlike the kernel's separate channels: frame n sits at
    // 2n and 2n + 1, here with the same value on both sides.
    for (int n = 0; n < kBlockFrames; ++n)
        input[2 * n] = input[2 * n + 1] = 0.4f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * n / kRate));
    zolv::modules::ModuleBlock block;
    block.input = input.data();
    block.output = output.data();
    block.frames = block.capacity = kBlockFrames;
    for (auto _ : state) {
        module.process(block, nullptr, 0);
        // The position moves on by the frames just processed, so the module sees one continuing
        // stream although the input samples repeat.
        block.position += kBlockFrames;
        benchmark::DoNotOptimize(output.data());
    }
    zolv::bench::reportRealTime(state);
}
BENCHMARK(BM_ReverbModule);

} // namespace

BENCHMARK_MAIN();
