// The engine driving the graph benchmarks' reference session, beside the same graph rendered alone,
// both in 240-frame blocks and in times real time: the difference is the engine's own work per
// block (source list, monitor limiter, five lanes, meter snapshot with the graph's meters). Also
// the engine thread pacing that session on the virtual clock.
#include "tests/core/audio/graph/engine_binding/reference_engine.h"
#include "core/session/graph/session_graph.h"
#include "platform/host/timing/virtual_services.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace zolv::engine;
using zolv::engine::testing::ReferenceEngine;
namespace reference = zolv::bench::reference;

constexpr std::uint32_t kEngineBlock = 240;

void report(benchmark::State &state, double frames)
{
    state.counters["x_realtime"] = benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate);
}

void BM_ReferenceSessionGraphAlone(benchmark::State &state)
{
    ReferenceEngine engine;
    if (!engine.graph) {
        state.SkipWithError("the reference session was refused (LSP Plugins missing?)");
        return;
    }
    const auto blocks = reference::sourceBlocks();
    zolv::session::SourceInput sources[reference::kSources];
    for (int s = 0; s < reference::kSources; ++s)
        sources[s] = {reference::kFirstSource + std::uint64_t(s), blocks[std::size_t(s)].data(), 1};
    for (auto _ : state) {
        engine.graph->render(sources, reference::kSources, kEngineBlock, 0);
        benchmark::ClobberMemory();
    }
    report(state, double(state.iterations()) * kEngineBlock);
}
BENCHMARK(BM_ReferenceSessionGraphAlone)->Unit(benchmark::kMicrosecond);

void BM_ReferenceSessionThroughEngineBlock(benchmark::State &state)
{
    ReferenceEngine engine;
    if (!engine.graph) {
        state.SkipWithError("the reference session was refused (LSP Plugins missing?)");
        return;
    }
    engine.data->sessionOnly.store(1);
    engine.install();
    for (auto _ : state) {
        if (!engine.data->processBlock(kEngineBlock))
            state.SkipWithError("block failed");
        engine.drain();
    }
    report(state, double(state.iterations()) * kEngineBlock);
}
BENCHMARK(BM_ReferenceSessionThroughEngineBlock)->Unit(benchmark::kMicrosecond);

// Each iteration moves 100 ms of virtual time: 20 paced wakes of 240 frames on the engine thread.
void BM_ReferenceSessionOnEngineThread(benchmark::State &state)
{
    zolv::platform::host::VirtualServices services;
    ReferenceEngine engine(services);
    if (!engine.graph) {
        state.SkipWithError("the reference session was refused (LSP Plugins missing?)");
        return;
    }
    zolv::session::MixSettings settings;
    settings.micMuted = false;
    settings.emergency = false;
    WasapiAudio handle = WasapiAudio::borrow(*engine.data);
    QString error;
    if (!handle.prepareNativeSessionDefault(settings, error, 0)) {
        state.SkipWithError("no session");
        return;
    }
    engine.install(); // before the first wake (3 ms)
    services.advance(std::chrono::milliseconds(3));
    const std::uint64_t start = engine.data->processedFrames.load();
    for (auto _ : state) {
        services.advance(std::chrono::milliseconds(100));
        engine.drain();
    }
    const std::uint64_t frames = engine.data->processedFrames.load() - start;
    engine.data->stop();
    report(state, double(frames));
}
BENCHMARK(BM_ReferenceSessionOnEngineThread)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
