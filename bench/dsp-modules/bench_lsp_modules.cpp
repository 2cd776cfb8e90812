// Cost of processing one stereo 48 kHz stream through each module of the DSP-module library,
// reported as times real time ("x_realtime": seconds of audio processed per second of processing),
// steady and while a control slides to a value set on the playing module (it then runs in pieces).
#include "lib/dsp-modules/zolv_lsp.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string_view>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr std::uint32_t kBlockFrames = 480;

struct InstanceDeleter {
    void operator()(zolv_lsp_instance *handle) const { zolv_lsp_destroy(handle); }
};

std::vector<float> inputBlock()
{
    std::vector<float> block(2 * kBlockFrames);
    for (std::uint32_t n = 0; n < kBlockFrames; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const auto x = static_cast<float>(0.6 * std::sin(2.0 * std::numbers::pi * 180.0 * t)
                                          + 0.2 * std::sin(2.0 * std::numbers::pi * 6300.0 * t));
        block[2 * n] = x;
        block[2 * n + 1] = -0.8f * x;
    }
    return block;
}

// slidingPort: a control set every block to the other of two levels 12 dB apart, so that every
// block runs while it slides; null for the steady cost.
void processModule(benchmark::State &state, const char *typeId, const char *slidingPort = nullptr)
{
    const std::unique_ptr<zolv_lsp_instance, InstanceDeleter> instance(
        zolv_lsp_create(typeId, kRate, kBlockFrames));
    if (instance == nullptr) {
        state.SkipWithError("module not installed");
        return;
    }
    if (std::string_view(typeId) == "oss.equalizer") {
        for (const char *band : {"ft_0", "ft_1", "ft_2", "ft_3", "ft_4", "ft_5", "ft_6", "ft_7"})
            zolv_lsp_set(instance.get(), band, 1.0f);
    }
    const std::vector<float> input = inputBlock();
    const std::vector<float> sidechain = inputBlock();
    std::vector<float> output(input.size());
    zolv_lsp_process(instance.get(), input.data(), sidechain.data(), output.data(), kBlockFrames);
    bool louder = false;
    for (auto _ : state) {
        if (slidingPort != nullptr) {
            louder = !louder;
            zolv_lsp_set(instance.get(), slidingPort, louder ? 0.5f : 0.125f);
        }
        zolv_lsp_process(instance.get(), input.data(), sidechain.data(), output.data(), kBlockFrames);
        benchmark::DoNotOptimize(output.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlockFrames / kRate, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK_CAPTURE(processModule, compressor, "oss.compressor");
BENCHMARK_CAPTURE(processModule, limiter, "oss.limiter");
BENCHMARK_CAPTURE(processModule, equalizer_eight_bells, "oss.equalizer");
BENCHMARK_CAPTURE(processModule, duck, "oss.duck");
BENCHMARK_CAPTURE(processModule, compressor_threshold_sliding, "oss.compressor", "al");
BENCHMARK_CAPTURE(processModule, limiter_threshold_sliding, "oss.limiter", "th");
BENCHMARK_CAPTURE(processModule, equalizer_band_gain_sliding, "oss.equalizer", "g_0");

BENCHMARK_MAIN();
