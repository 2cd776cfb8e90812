// One 256-frame process call of an isolated plug-in (the real worker with the test gain, answering
// every block in time) against a plain copy of 256 stereo frames; the ratio of the two is the
// transport's cost in copies.
#include "plugins/isolation/isolated_plugin.h"
#include "fixtures/vst3/gain_parameters.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kFrames = 256;

void plainCopy(benchmark::State &state)
{
    std::vector<float> input(2 * kFrames, 0.25f), output(2 * kFrames);
    for (auto _ : state) {
        std::memcpy(output.data(), input.data(), sizeof(float) * input.size());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(plainCopy);

void isolatedProcess(benchmark::State &state)
{
    zolv::plugins::PrepareOptions options;
    options.workerPath = ZOLV_PLUGIN_WORKER;
    options.modulePath = ZOLV_TEST_GAIN_BUNDLE;
    options.classId = zolv::vst3fixture::gain::kGainClassId;
    options.maxBurstFrames = kFrames;
    options.quantumFrames = 64;
    QString error;
    std::unique_ptr<zolv::plugins::IsolatedPlugin> plugin = zolv::plugins::IsolatedPlugin::create(options, error);
    if (!plugin) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    std::vector<float> input(2 * kFrames, 0.25f), output(2 * kFrames);
    for (auto _ : state) {
        benchmark::DoNotOptimize(plugin->process(input.data(), nullptr, output.data(), kFrames, 0));
        // The worker answers outside the timed part, as a real-time pace would let it.
        state.PauseTiming();
        for (;;) {
            const auto statistics = plugin->statistics();
            if (statistics.processedBlocks >= statistics.submittedBlocks)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.ResumeTiming();
    }
    state.counters["late"] = double(plugin->statistics().lateBlocks);
}
BENCHMARK(isolatedProcess)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
