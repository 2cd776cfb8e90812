// A block of the hosted gain bundle at 128 frames (WorkerPlugin::process: the bus copies, the edit
// drain, the plug-in's own process and the output checks) against the same gain as a plain loop
// over the interleaved block, both timed in one run; "hostedOverPlain" is the ratio of their times.
#include "apps/plugin-worker/plugin/worker_plugin.h"
#include "fixtures/vst3/gain_parameters.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Frames per channel. The buffers are interleaved stereo, so each holds 2 * 128 = 256 floats.
constexpr int kFrames = 128;

std::vector<float> benchBlock()
{
    std::vector<float> block(2 * kFrames);
    // Values run from -18/64 to 18/64 (-0.28125 to 0.28125). Sixty-fourths, and their halves, are
    // exact in float, which the equality check at the end of the benchmark relies on. The period
    // of 37 is odd, so left and right carry different values.
    for (int index = 0; index < 2 * kFrames; ++index)
        block[static_cast<std::size_t>(index)] = static_cast<float>(index % 37 - 18) / 64.0f;
    return block;
}

void hostedGainAgainstPlainLoop(benchmark::State &state)
{
    zolv::plugin::WorkerPlugin plugin;
    QString error;
    // The chain stops at the first step that fails, leaving its message in error. The plug-in must
    // be initialised and active before it processes, and the 0.5 set here must match the plain
    // loop's gain.
    if (!plugin.initialize(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE), QLatin1String(zolv::vst3fixture::gain::kGainClassId),
                           48000, kFrames, false, error)
        || !plugin.setActive(true, error) || !plugin.setParameter(zolv::vst3fixture::gain::kGain, 0.5, 0, error)) {
        state.SkipWithError(error.toUtf8().constData());
        return;
    }
    const std::vector<float> input = benchBlock();
    std::vector<float> hostedOutput(input.size());
    std::vector<float> plainOutput(input.size());
    using Clock = std::chrono::steady_clock;
    // Totals are kept apart because the manual time below covers both halves; only these give the
    // ratio.
    Clock::duration hosted{};
    Clock::duration plain{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(plugin.process(input.data(), nullptr, hostedOutput.data(), kFrames));
        benchmark::ClobberMemory();
        const Clock::time_point middle = Clock::now();
        const double gain = 0.5;
        for (int index = 0; index < 2 * kFrames; ++index)
            plainOutput[static_cast<std::size_t>(index)] = static_cast<float>(input[static_cast<std::size_t>(index)] * gain);
        // Keeps the compiler from dropping the plain loop, whose result is otherwise read only
        // after the last iteration.
        benchmark::DoNotOptimize(plainOutput.data());
        benchmark::ClobberMemory();
        const Clock::time_point end = Clock::now();
        hosted += middle - start;
        plain += end - middle;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    const double hostedNs = std::chrono::duration<double, std::nano>(hosted).count() / double(state.iterations());
    const double plainNs = std::chrono::duration<double, std::nano>(plain).count() / double(state.iterations());
    state.counters["hostedNs"] = hostedNs;
    state.counters["plainNs"] = plainNs;
    state.counters["hostedOverPlain"] = plainNs > 0 ? hostedNs / plainNs : 0.0;
    // Compares the buffers left by the last iteration, sample for sample and without tolerance.
    if (hostedOutput != plainOutput)
        state.SkipWithError("the hosted gain and the plain loop disagree");
}

} // namespace

BENCHMARK(hostedGainAgainstPlainLoop)->UseManualTime();

BENCHMARK_MAIN();
