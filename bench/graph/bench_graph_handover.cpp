// The cost of an effect inserted into and removed from a running chain: the first block after a
// handover in which a removed module still fades out while the inserted one fades in (both run),
// beside the first block after a handover that keeps the chain as it was, in one run. Times are
// manual: only the block is timed, not the graphs' building and warm-up around it; counters give
// the handover itself and a steady block of the old graph (its fourth) in the same iterations.
//
// The chain: a gain stage and a compressor from the DSP-module library on one channel, sent to a
// plain mix, in blocks of 256 frames at 48 kHz.
#include "tests/fixtures/reference_session.h"
#include "core/audio/graph/build/graph_implementation.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

using namespace zolv::session;

namespace {

constexpr std::uint64_t kGraphBlock = 256;
constexpr std::uint64_t kSourceId = 1;

GraphSpec chainWith(const std::shared_ptr<NativeModuleInstance> &module, std::uint64_t moduleId)
{
    GraphSpec spec;
    spec.sources = {{kSourceId, false}};
    GraphChannel channel;
    channel.id = 11;
    channel.sourceIds = {kSourceId};
    EffectNodeSpec gain;
    gain.idHash = 101;
    gain.kind = EffectKind::Gain;
    gain.gain = 0.9f;
    EffectNodeSpec compressor;
    compressor.idHash = moduleId;
    compressor.kind = EffectKind::Module;
    compressor.moduleReference = module;
    channel.effects = {gain, compressor};
    spec.channels = {channel};
    GraphMix mix;
    mix.id = 21;
    mix.limiterEnabled = false;
    spec.mixes = {mix};
    GraphSend send;
    send.id = 31;
    send.channelId = 11;
    send.mixId = 21;
    spec.sends = {send};
    return spec;
}

// Arg 0: the successor keeps the chain (the same compressor, continued); 1: the successor's
// compressor is another effect, so the old one fades out beside the new one fading in.
void BM_FirstBlockAfterHandover(benchmark::State &state)
{
    const bool replaced = state.range(0) != 0;
    const std::shared_ptr<NativeModuleInstance> running = zolv::bench::reference::lspModule("oss.compressor");
    const std::shared_ptr<NativeModuleInstance> inserted = zolv::bench::reference::lspModule("oss.compressor");
    if (!running || !inserted) {
        state.SkipWithError("LSP Plugins missing");
        return;
    }
    const GraphSpec before = chainWith(running, 100);
    const GraphSpec after = replaced ? chainWith(inserted, 102) : before;
    std::vector<float> block(2 * kGraphBlock);
    for (std::uint64_t j = 0; j < kGraphBlock; ++j)
        block[2 * j] = block[2 * j + 1] = 0.25f * float(std::sin(2.0 * M_PI * 1000.0 * double(j) / 48000.0));
    const SourceInput input{kSourceId, block.data(), 0};
    double handoverSeconds = 0.0;
    double steadySeconds = 0.0;
    for (auto _ : state) {
        std::unique_ptr<SessionGraph> old = SessionGraph::create(before, 48000, kGraphBlock);
        std::unique_ptr<SessionGraph> next = SessionGraph::create(after, 48000, kGraphBlock);
        if (!old || !next) {
            state.SkipWithError("graph refused");
            return;
        }
        for (int b = 0; b < 3; ++b)
            old->render(&input, 1, kGraphBlock, 0);
        const auto steadyStart = std::chrono::steady_clock::now();
        old->render(&input, 1, kGraphBlock, 0);
        steadySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - steadyStart).count();
        const auto start = std::chrono::steady_clock::now();
        next->takeOver(*old, {}, 0);
        const auto handedOver = std::chrono::steady_clock::now();
        next->render(&input, 1, kGraphBlock, 0);
        const auto rendered = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        handoverSeconds += std::chrono::duration<double>(handedOver - start).count();
        state.SetIterationTime(std::chrono::duration<double>(rendered - handedOver).count());
    }
    state.counters["handover_us"] = benchmark::Counter(1e6 * handoverSeconds / double(state.iterations()));
    state.counters["steady_block_us"] = benchmark::Counter(1e6 * steadySeconds / double(state.iterations()));
}

} // namespace

BENCHMARK(BM_FirstBlockAfterHandover)->ArgName("replaced")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1500)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
