// Cost of each built-in effect kernel on a stereo 48 kHz stream, reported as times real time
// ("x_realtime": seconds of audio processed per second of processing).
#include "core/audio/effect_kernels/adaptive_eq_processor.h"
#include "core/audio/effect_kernels/soft_clip_processor.h"
#include "core/audio/effect_kernels/stereo_processor.h"
#include "core/audio/effect_kernels/voice_module/voice_module.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

using namespace zolv::audio;

namespace {

// Each benchmark builds one kernel, sets it up once outside the timed loop and hands it to
// runKernel, which feeds it the same block of interleaved stereo again and again. The kernel's
// state carries over from block to block, as runKernel does not reset it between iterations. The
// registrations at the end choose the arguments that some of the functions read through
// state.range(0).
constexpr int kRate = 48000;
constexpr int kBlockFrames = 480;

// A 10 ms block of speech-like material: a low tone, a sibilant tone and a level in between.
const std::vector<float>& inputBlock()
{
    static const std::vector<float> block = [] {
        std::vector<float> frames(2 * kBlockFrames);
        for (int n = 0; n < kBlockFrames; ++n) {
            const double t = static_cast<double>(n) / kRate;
            const float x = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 180.0 * t)
                                               + 0.1 * std::sin(2.0 * std::numbers::pi * 6300.0 * t));
            frames[2 * n] = x;
            // The right channel is the left one inverted and scaled to 0.8, so the two sides
            // differ.
            frames[2 * n + 1] = -0.8f * x;
        }
        return frames;
    }();
    return block;
}

template <typename Kernel>
void runKernel(benchmark::State& state, Kernel& kernel)
{
    std::vector<float> buffer(inputBlock().size());
    for (auto _ : state) {
        // The kernel works in place, so the block is refilled each time; otherwise it would
        // process its own output. The copy is part of the measured time, but allocates nothing as
        // the sizes match.
        buffer = inputBlock();
        processStereoFrames(kernel, buffer.data(), kBlockFrames);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    // kIsRate divides by the elapsed time: 1000 iterations are 10 s of audio, and done in 0.02 s
    // they show as 500.
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlockFrames / kRate, benchmark::Counter::kIsRate);
}

void BM_StereoProcessor(benchmark::State& state)
{
    auto processor = StereoProcessor::create(kRate);
    zolv::session::StereoSettings settings;
    settings.width = 1.4f;
    settings.outputDb = -2.0f;
    processor->configure(settings);
    processor->reset();
    runKernel(state, *processor);
}

// The oversampling factor is the benchmark's argument.
void BM_SoftClipProcessor(benchmark::State& state)
{
    auto processor = SoftClipProcessor::create(kRate);
    zolv::session::SoftClipSettings settings;
    settings.driveDb = 12.0f;
    settings.oversample = static_cast<int>(state.range(0));
    processor->configure(settings);
    processor->reset();
    runKernel(state, *processor);
}

void BM_AdaptiveEqProcessor(benchmark::State& state)
{
    auto processor = AdaptiveEqProcessor::create(kRate);
    processor->configure(zolv::session::AdaptiveEqSettings{});
    processor->reset();
    runKernel(state, *processor);
}

// The voice module type (0 gate .. 4 reverb) is the benchmark's argument; every stage busy.
void BM_VoiceModule(benchmark::State& state)
{
    zolv::session::VoiceChainSettings settings;
    // The block peaks near 0.5, about -6 dB, and its upper tone at 0.1 is -20 dB, so both lie
    // above the thresholds set here.
    settings.gateThresholdDb = -30.0f;
    settings.thresholdDb = -30.0f;
    settings.deessThresholdDb = -40.0f;
    settings.eqDb = {3.0f, -2.0f, 2.0f, 4.0f, -3.0f, 2.0f};
    settings.eqDynamic = {true, false, true, false, false, false};
    settings.reverbMix = 0.3f;
    VoiceModuleOptions options;
    options.reverbModDepthMs = 1.0f;
    options.deessDetectorGate = 1;
    VoiceModuleHandle module;
    // One set of settings serves all five types; it has to be complete before this call, as
    // nothing here configures the module afterwards.
    createVoiceModule(module, static_cast<std::int32_t>(state.range(0)), settings, kRate, options);
    runKernel(state, *module);
}

} // namespace

BENCHMARK(BM_StereoProcessor);
// Both ends belong to the range, so this makes five rows, type:0 to type:4.
BENCHMARK(BM_VoiceModule)->ArgName("type")->DenseRange(0, 4);
BENCHMARK(BM_AdaptiveEqProcessor);
BENCHMARK(BM_SoftClipProcessor)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

BENCHMARK_MAIN();
