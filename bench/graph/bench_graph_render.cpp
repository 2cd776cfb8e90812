// Offline rendering of a reference session through the session graph, in times real time
// ("x_realtime"), beside the same session's kernels run alone, so that the graph's own overhead
// shows: overhead = 1 - (graph x_realtime / kernels x_realtime) of the kernels' time.
//
// The reference session: a microphone channel with the voice chain (no denoise), two
// application sources and the system source; five mixes, every channel sent to every mix, each
// mix protected by the library limiter and loudness-metered; four modules over the DSP-module
// library (two compressors, an equaliser and a limiter) on the application and system channels.
#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/loudness/loudness_meter.h"
#include "core/audio/modules/lsp_module.h"
#include "core/audio/voice/voice_channel_strip.h"
#include "core/session/modules/native_module_instance.h"
#include "core/session/settings/mix_settings_normalisation.h"
#include "lib/dsp-modules/zolv_lsp.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

using namespace zolv::session;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kBlock = 1024;
constexpr std::uint64_t kFirstSource = 1;
constexpr int kSources = 4;
constexpr int kMixes = 5;
const char *const kModuleTypes[] = {"oss.compressor", "oss.equalizer", "oss.compressor", "oss.limiter"};

std::shared_ptr<NativeModuleInstance> lspModule(const char *type)
{
    auto module = std::make_unique<zolv::opensource::LspModule>(type, std::vector<zolv::opensource::LspParameterValue>{},
                                                                 QByteArray());
    std::shared_ptr<NativeModuleInstance> instance;
    QByteArray error;
    if (!makeNativeModuleInstance(instance, std::move(module), {kRate, 2, kBlock}, error))
        return nullptr;
    return instance;
}

// The benchmarks' argument: 1 runs the mix limiters with true-peak (full-band) oversampling, the
// library's costliest mode, 0 without it.
GraphSpec referenceSession(bool truePeak)
{
    GraphSpec spec;
    std::uint64_t id = 1000;
    for (int s = 0; s < kSources; ++s) {
        spec.sources.push_back({kFirstSource + std::uint64_t(s), s == 0});
        GraphChannel channel;
        channel.id = 100 + std::uint64_t(s);
        channel.sourceIds = {kFirstSource + std::uint64_t(s)};
        spec.channels.push_back(channel);
    }
    EffectNodeSpec voice;
    voice.idHash = id++;
    voice.kind = EffectKind::Voice;
    voice.voiceChain.denoise = false;
    spec.channels[0].effects.push_back(voice);
    for (int m = 0; m < 4; ++m) {
        EffectNodeSpec module;
        module.idHash = id++;
        module.kind = EffectKind::Module;
        module.moduleReference = lspModule(kModuleTypes[m]);
        spec.channels[std::size_t(1 + m % 3)].effects.push_back(module);
    }
    for (int k = 0; k < kMixes; ++k) {
        GraphMix mix;
        mix.id = 200 + std::uint64_t(k);
        mix.lspDynamics = true;
        mix.limiterTruePeak = truePeak;
        spec.mixes.push_back(mix);
        for (const GraphChannel &channel : spec.channels) {
            GraphSend send;
            send.id = id++;
            send.channelId = channel.id;
            send.mixId = mix.id;
            send.gain = 0.5f;
            spec.sends.push_back(send);
        }
    }
    return spec;
}

// Speech-like material for the microphone, tones for the applications and the system.
std::vector<std::vector<float>> sourceBlocks()
{
    std::vector<std::vector<float>> blocks(kSources, std::vector<float>(2 * kBlock));
    for (int s = 0; s < kSources; ++s) {
        for (std::uint64_t n = 0; n < kBlock; ++n) {
            const double t = double(n) / kRate;
            const double x = s == 0 ? 0.3 * std::sin(2 * std::numbers::pi * 180 * t) + 0.05 * std::sin(2 * std::numbers::pi * 6300 * t)
                                    : 0.2 * std::sin(2 * std::numbers::pi * (220.0 * (s + 1)) * t);
            blocks[std::size_t(s)][2 * n] = float(x);
            blocks[std::size_t(s)][2 * n + 1] = float(-0.8 * x);
        }
    }
    return blocks;
}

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
