// Cost of each voice kernel on a stereo 48 kHz stream, reported as times real time
// ("x_realtime": seconds of audio processed per second of processing).
#include "core/audio/voice/biquad.h"
#include "core/audio/voice/duck_envelope.h"
#include "core/audio/voice/dynamic_equaliser.h"
#include "core/audio/voice/strip_dynamics.h"
#include "core/audio/voice/strip_reverb.h"
#include "core/audio/voice/true_peak_limiter.h"
#include "core/audio/voice/voice_dsp_math.h"

#include "bench/stereo_frames.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

using namespace zolv::audio;
using zolv::session::VoiceChainSettings;

namespace {

using zolv::bench::inputBlock;
using zolv::bench::kBlockFrames;
using zolv::bench::kRate;
using zolv::bench::runFrames;

// Bands 0 to 2 are dynamic with a -40 dB threshold and the other bands are static. Band 4 becomes
// a low-pass with slope 48 in place of whatever type it has by default, so the benchmark covers
// both kinds of band. Indexing band 4 directly requires kEqualizerBandCount to be at least 5.
VoiceChainSettings dynamicEqSettings()
{
    VoiceChainSettings settings;
    for (int i = 0; i < zolv::session::kEqualizerBandCount; ++i) {
        settings.eqDb[i] = 2.0f;
        settings.eqDynamic[i] = i < 3;
        settings.eqThresholdDb[i] = -40.0f;
    }
    settings.eqType[4] = BiquadLowPass;
    settings.eqSlope[4] = 48;
    settings.eqDynamic[4] = false;
    return settings;
}

void BM_BiquadSection(benchmark::State& state)
{
    BiquadSection section;
    computeBiquadCoefficients(section.target, BiquadPeaking, 1000.0, 1.0, 6.0, kRate);
    snapBiquadSection(section);
    // The lambda writes its results back through the references because runFrames passes l and r
    // to DoNotOptimize afterwards; a result left in a local could be optimised away. The section
    // outlives the iterations, so its state carries over from one pass of the block to the next.
    runFrames(state, [&](float& l, float& r) {
        l = static_cast<float>(processBiquadSection(section, l, 0));
        r = static_cast<float>(processBiquadSection(section, r, 1));
    });
}

void BM_DynamicEqualiser(benchmark::State& state)
{
    const VoiceChainSettings settings = dynamicEqSettings();
    auto equaliser = std::make_unique<DynamicEqualiser>();
    resetDynamicEqualiser(*equaliser, settings, kRate);
    const float fraction = smoothingFraction(kRate);
    runFrames(state, [&](float& l, float& r) { processEqStage(*equaliser, settings, l, r, kRate, fraction); });
}

void BM_Gate(benchmark::State& state)
{
    // A const object without an initialiser compiles only if the type gives its members defaults,
    // so these settings hold defined values.
    const VoiceChainSettings settings;
    GateStage gate;
    computeGateCoefficients(gate, settings, kRate);
    runFrames(state, [&](float& l, float& r) { processGateStage(gate, settings, l, r, kRate, 1.0f); });
}

void BM_Compressor(benchmark::State& state)
{
    VoiceChainSettings settings;
    settings.compressorDetector = 1;
    CompressorStage compressor;
    computeCompressorCoefficients(compressor, settings, kRate);
    runFrames(state, [&](float& l, float& r) {
        processCompressorStage(compressor, settings, l, r, 1.0f, 1.0f, 1.0f);
    });
}

void BM_Deesser(benchmark::State& state)
{
    const VoiceChainSettings settings;
    DeesserStage deesser;
    computeDeesserCoefficients(deesser, settings, kRate);
    // The coefficients are computed first and the band snapped after, before any frame is timed.
    snapBiquadSection(deesser.band);
    const float fraction = smoothingFraction(kRate);
    runFrames(state, [&](float& l, float& r) {
        processDeesserStage(deesser, settings, l, r, fraction, 0.0f, 1.0f);
    });
}

void BM_DuckEnvelope(benchmark::State& state)
{
    DuckEnvelope duck;
    duck.threshold = 0.05f;
    duck.duckGain = 0.3f;
    // A one-pole smoother moves by 1 - exp(-1 / (rate * seconds)) of the remaining distance per
    // frame. For 15 ms at 48 kHz that is 1 - exp(-1/720), about 0.00139; the 350 ms rise spans
    // 16800 frames and gives about 0.00006. The hold is a plain count of 9600 frames.
    duck.fallCoeff = 1.0f - std::exp(-1.0f / (kRate * 0.015f));
    duck.riseCoeff = 1.0f - std::exp(-1.0f / (kRate * 0.35f));
    duck.holdFrames = kRate * 0.2f;
    duck.powerCoeff = 1.0f - std::exp(-1.0f / (kRate * 0.01f));
    runFrames(state, [&](float& l, float& r) {
        updateDuckEnvelope(duck, 1, 1, 3.0f, l, r, false, nullptr);
        // Applying the gain to l makes the envelope's result reach runFrames' DoNotOptimize; r
        // stays as it came in.
        l = static_cast<float>(l * duck.gain);
    });
}

void BM_StripReverb(benchmark::State& state)
{
    const VoiceChainSettings settings;
    auto reverb = std::make_unique<StripReverb>();
    resetStripReverb(*reverb);
    designStripReverb(*reverb, settings, kRate);
    // Mix and fade are the same constants that ReverbAtRest repeats for each frame, so this figure
    // and the block form's can be compared.
    runFrames(state, [&](float& l, float& r) {
        processStripReverb(*reverb, settings, l, r, kRate, settings.reverbMix, 1.0f);
    });
}

// The strip's reverb at rest (once every glide has settled), fed the input block a block at a time.
struct ReverbAtRest {
    ReverbAtRest()
        : reverb(std::make_unique<StripReverb>())
        , left(kBlockFrames)
        , right(kBlockFrames)
        , mix(kBlockFrames, settings.reverbMix)
        , fade(kBlockFrames, 1.0f)
    {
        resetStripReverb(*reverb);
        designStripReverb(*reverb, settings, kRate);
    }

    // Refills both channels before each processBlock, which hands them over as writable buffers;
    // without this the reverb could be fed its own output.
    void loadBlock()
    {
        for (int n = 0; n < kBlockFrames; ++n) {
            left[n] = inputBlock()[n][0];
            right[n] = inputBlock()[n][1];
        }
    }

    void processBlock()
    {
        processStripReverbBlock(*reverb, settings, left.data(), right.data(), kBlockFrames, kRate, mix.data(),
                                fade.data());
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }

    // Must stay declared before mix: members are initialised in declaration order, and mix reads
    // settings.reverbMix.
    const VoiceChainSettings settings;
    std::unique_ptr<StripReverb> reverb;
    std::vector<float> left, right;
    const std::vector<float> mix, fade;
};

// The block form at rest, a block at a time.
void BM_StripReverbBlock(benchmark::State& state)
{
    ReverbAtRest reverb;
    for (auto _ : state) {
        // The refill lies inside the timed loop here, so its copy counts in this figure, unlike in
        // BM_StripReverbBlockAfterStretch.
        reverb.loadBlock();
        reverb.processBlock();
    }
    zolv::bench::reportRealTime(state);
}

// About a millisecond of narrow (scalar) or wide (256-bit) instructions, as the denoise library's
// frame or the wait for the next block leaves the reverb.
[[gnu::noinline]] void narrowStretch(std::chrono::steady_clock::duration length)
{
    const auto end = std::chrono::steady_clock::now() + length;
    double x = 1.0;
    // The clock is read once per 64 steps, so arithmetic fills more of the stretch and the end is
    // overshot by at most one batch. Each step needs the previous x, which keeps the chain scalar.
    while (std::chrono::steady_clock::now() < end)
        for (int i = 0; i < 64; ++i)
            x = x * 1.0000001 + 1e-9;
    benchmark::DoNotOptimize(x);
}

[[gnu::target("avx2"), gnu::noinline]] void wideStretch(std::chrono::steady_clock::duration length)
{
    const auto end = std::chrono::steady_clock::now() + length;
    // The asm has no outputs, so volatile is what keeps it from being removed.
    while (std::chrono::steady_clock::now() < end)
        for (int i = 0; i < 64; ++i)
            asm volatile("vaddps %%ymm1, %%ymm0, %%ymm0" ::: "xmm0", "xmm1");
    // Clears the upper register halves, so that SSE code run afterwards pays no transition
    // penalty.
    asm volatile("vzeroupper" ::: "memory");
}

// The block form at rest after a stretch of narrow (0) or wide (1) instructions: the block's own
// time. A processor that powers its upper vector halves down after a narrow stretch runs the
// block's 256-bit clone at a fraction of its speed while they come back.
void BM_StripReverbBlockAfterStretch(benchmark::State& state)
{
    const bool wide = state.range(0) != 0;
    // wideStretch is compiled for AVX2 whatever the rest of the build targets, and would stop with
    // an illegal instruction on a processor without it.
    if (wide && !__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no AVX2");
        return;
    }
    ReverbAtRest reverb;
    for (auto _ : state) {
        // Loading comes before the stretch so that no copying falls between the stretch and the
        // timed block.
        reverb.loadBlock();
        if (wide)
            wideStretch(std::chrono::milliseconds(1));
        else
            narrowStretch(std::chrono::milliseconds(1));
        const auto start = std::chrono::steady_clock::now();
        reverb.processBlock();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_TruePeakLimiter(benchmark::State& state)
{
    OversamplingFilters filters;
    designOversamplingFilters(filters);
    auto limiter = std::make_unique<TruePeakLimiterState>();
    enableTruePeakLimiter(*limiter, 4 * 96); // 2 ms lookahead at 48 kHz
    const float ceiling = dbToAmplitude(-3.0f);
    const float release = 1.0f - std::exp(-1.0f / (kRate * 0.08f));
    runFrames(state, [&](float& l, float& r) {
        truePeakLimiterProcess(l, r, *limiter, ceiling, release, true, filters);
    });
}

// The block form on the same material under the limit (0: the gain stays at 1) and three times
// louder (1: the gain works on every block).
void BM_TruePeakLimiterBlock(benchmark::State& state)
{
    OversamplingFilters filters;
    designOversamplingFilters(filters);
    auto limiter = std::make_unique<TruePeakLimiterState>();
    enableTruePeakLimiter(*limiter, 4 * 96);
    const float ceiling = dbToAmplitude(-3.0f);
    const float release = 1.0f - std::exp(-1.0f / (kRate * 0.08f));
    // The input peaks at no more than 0.4 + 0.1 = 0.5, under the ceiling of about 0.708 (-3 dB).
    // Three times louder it can reach 1.5 on the left and 1.2 on the right, both over it.
    const float level = state.range(0) != 0 ? 3.0f : 1.0f;
    std::vector<float> input;
    // Interleaves left and right, giving 960 floats for 480 frames; the limiter call below takes
    // the count in frames.
    for (const auto& frame : inputBlock())
        for (float sample : frame)
            input.push_back(level * sample);
    std::vector<float> block(input.size());
    for (auto _ : state) {
        // The limiter works on the block in place, so each iteration starts from a fresh copy;
        // otherwise the loud case would be fed audio that is already limited.
        std::copy(input.begin(), input.end(), block.begin());
        truePeakLimiterProcessBlock(block.data(), kBlockFrames, *limiter, ceiling, release, true, filters);
        benchmark::DoNotOptimize(block.data());
    }
    zolv::bench::reportRealTime(state);
}

void BM_SamplePeakLimiter(benchmark::State& state)
{
    // Captured by reference, so the gain lasts from frame to frame and across iterations.
    float gain = 1.0f;
    const float ceiling = dbToAmplitude(-3.0f);
    runFrames(state, [&](float& l, float& r) { samplePeakLimiterProcess(l, r, gain, ceiling, 0.0005f); });
}

} // namespace

BENCHMARK(BM_BiquadSection);
BENCHMARK(BM_DynamicEqualiser);
BENCHMARK(BM_Gate);
BENCHMARK(BM_Compressor);
BENCHMARK(BM_Deesser);
BENCHMARK(BM_DuckEnvelope);
BENCHMARK(BM_StripReverb);
BENCHMARK(BM_StripReverbBlock);
// UseManualTime makes the library use the SetIterationTime values; by its own clock, the 1 ms
// stretch would be counted too.
BENCHMARK(BM_StripReverbBlockAfterStretch)->ArgName("wide")->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_TruePeakLimiter);
BENCHMARK(BM_TruePeakLimiterBlock)->ArgName("loud")->Arg(0)->Arg(1);
BENCHMARK(BM_SamplePeakLimiter);

BENCHMARK_MAIN();
