// How soon an isolated plug-in's fault becomes its status, against the monitor's 10 ms tick: from
// the parameter change that makes ZolvTestCrash crash (status 4, seen from the worker's end) or hang
// in its processing (status 12, decided by the deadline watchdog some 100 ms after the first missed
// callback), while an audio thread calls process at the real-time pace of 256 frames at 48 kHz.
#include "plugins/isolation/isolated_plugin.h"
#include "fixtures/vst3/gain_parameters.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

namespace gain = zolv::vst3fixture::gain;
using zolv::plugins::IsolatedPlugin;
constexpr std::uint32_t kFrames = 256;

void faultToStatus(benchmark::State &state, gain::CrashMode mode, IsolatedPlugin::Status expected)
{
    for (auto _ : state) {
        zolv::plugins::PrepareOptions options;
        options.workerPath = ZOLV_PLUGIN_WORKER;
        options.modulePath = ZOLV_TEST_CRASH_BUNDLE;
        options.classId = gain::kCrashClassId;
        options.maxBurstFrames = kFrames;
        options.quantumFrames = 64;
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(options, error);
        if (!plugin) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        std::atomic<bool> playing{true};
        std::thread audio([&] {
            std::vector<float> input(2 * kFrames, 0.25f), output(2 * kFrames);
            auto next = std::chrono::steady_clock::now();
            while (playing.load()) {
                plugin->process(input.data(), nullptr, output.data(), kFrames, 0);
                next += std::chrono::microseconds(kFrames * 1000000 / 48000);
                std::this_thread::sleep_until(next);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        plugin->setParameter(gain::kCrashMode, double(mode) / gain::kCrashModeSteps, 0, error);
        const auto faulted = std::chrono::steady_clock::now();
        while (plugin->status() != expected && std::chrono::steady_clock::now() - faulted < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - faulted).count();
        playing.store(false);
        audio.join();
        if (plugin->status() != expected) {
            state.SkipWithError("the fault was not seen in 5 s");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["tickMs"] = 10;
}

void crashToStatus4(benchmark::State &state) { faultToStatus(state, gain::CrashMode::Segv, IsolatedPlugin::Status::Crashed); }
void hangToStatus12(benchmark::State &state)
{
    faultToStatus(state, gain::CrashMode::Hang, IsolatedPlugin::Status::DeadlineOverload);
}
BENCHMARK(crashToStatus4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(hangToStatus12)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
