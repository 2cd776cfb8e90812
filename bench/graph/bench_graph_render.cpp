// Offline rendering of a reference session through the session graph, in times real time
// ("x_realtime"), beside the same session's kernels run alone, so that the graph's own overhead
// shows: overhead = 1 - (graph x_realtime / kernels x_realtime) of the kernels' time.
//
// The reference session: a microphone channel with the voice chain (no denoise), two
// application sources and the system source; five mixes, every channel sent to every mix, each
// mix protected by the library limiter and loudness-metered; four modules over the DSP-module
// library (two compressors, an equaliser and a limiter) on the application and system channels.
#include "tests/fixtures/reference_session.h"
#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/loudness/loudness_meter.h"
#include "core/audio/voice/voice_channel_strip.h"
#include "core/session/settings/mix_settings_normalisation.h"
#include "lib/dsp-modules/zolv_lsp.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

using namespace zolv::session;
using namespace zolv::bench::reference;

namespace {

void report(benchmark::State &state)
{
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * double(kBlock) / kRate,
                                                      benchmark::Counter::kIsRate);
}

void BM_ReferenceSessionGraph(benchmark::State &state)
{
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(referenceSession(state.range(0) != 0), kRate, kBlock);
    if (!graph) {
        state.SkipWithError("the reference session was refused (LSP Plugins missing?)");
        return;
    }
    const std::vector<std::vector<float>> blocks = sourceBlocks();
    SourceInput inputs[kSources];
    for (int s = 0; s < kSources; ++s)
        inputs[s] = {kFirstSource + std::uint64_t(s), blocks[std::size_t(s)].data(), std::uint8_t(s == 0)};
    for (auto _ : state) {
        graph->render(inputs, kSources, kBlock, 0);
        benchmark::ClobberMemory();
    }
    report(state);
}

// The same work without the graph: the voice strip, the four modules, five library limiters and
// five loudness meters on blocks of the same material.
void BM_ReferenceSessionKernels(benchmark::State &state)
{
    GraphSpec spec = referenceSession(state.range(0) != 0);
    VoiceChainSettings voiceSettings = spec.channels[0].effects[0].voiceChain;
    normaliseVoiceChainSettings(voiceSettings, kRate);
    auto strip = std::make_unique<zolv::audio::VoiceChannelStrip>();
    strip->reset(voiceSettings, kRate);
    strip->snapSmoothing(voiceSettings);
    std::vector<std::shared_ptr<NativeModuleInstance>> modules;
    for (const char *type : kModuleTypes)
        modules.push_back(lspModule(type));
    std::vector<zolv_lsp_instance *> limiters;
    std::vector<std::unique_ptr<zolv::audio::LoudnessMeter>> meters;
    for (int k = 0; k < kMixes; ++k) {
        limiters.push_back(zolv_lsp_create("oss.limiter", kRate, kBlock));
        zolv_lsp_set(limiters.back(), "ovs", state.range(0) != 0 ? 22.0f : 0.0f);
        meters.push_back(zolv::audio::LoudnessMeter::create(kRate, kBlock));
    }
    for (const auto &module : modules) {
        if (!module || !limiters.back()) {
            state.SkipWithError("LSP Plugins missing");
            return;
        }
    }
    const std::vector<std::vector<float>> blocks = sourceBlocks();
    std::vector<float> work(2 * kBlock);
    std::vector<float> output(2 * kBlock);
    const float fraction = float(1.0 - std::exp(-1.0 / (kRate * 0.008)));
    for (auto _ : state) {
        work = blocks[0];
        zolv::audio::clearStripMeters(*strip);
        for (std::uint64_t n = 0; n < kBlock; ++n) {
            float left = work[2 * n];
            float right = work[2 * n + 1];
            zolv::audio::processStripFrame(*strip, voiceSettings, left, right, &work[2 * n], &work[2 * n + 1],
                                           kRate, fraction, 0);
        }
        for (std::size_t m = 0; m < modules.size(); ++m) {
            const zolv::modules::ModuleBlock block{blocks[1 + m % 3].data(), nullptr, output.data(), kBlock, kBlock, 0};
            modules[m]->processor->process(block, nullptr, 0);
        }
        for (int k = 0; k < kMixes; ++k) {
            zolv_lsp_process(limiters[std::size_t(k)], work.data(), nullptr, output.data(), kBlock);
            meters[std::size_t(k)]->addFrames(output.data(), kBlock);
        }
        benchmark::ClobberMemory();
    }
    for (zolv_lsp_instance *limiter : limiters)
        zolv_lsp_destroy(limiter);
    report(state);
}

} // namespace

BENCHMARK(BM_ReferenceSessionGraph)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ReferenceSessionKernels)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
