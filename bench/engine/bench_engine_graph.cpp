// The engine driving the graph benchmarks' reference session, beside the same graph rendered alone,
// both in 240-frame blocks and in times real time: the difference is the engine's own work per
// block (source list, monitor limiter, five lanes, meter snapshot with the graph's meters). Also
// the engine thread pacing that session on the virtual clock.
#include "tests/core/audio/graph/engine_binding/reference_engine.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/graph/session_graph.h"
#include "platform/host/timing/virtual_services.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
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

// The default session document as the engine renders it offline: its graph through the block path,
// the microphone fed a 1 kHz sine at -23 dBFS (the other sources silent, as with nothing bound to
// them), the monitor and live mixes on two lanes (the monitor the main one). The engine's block
// frames are the argument. This is the offline render cost of the session that
// scripts/engine_session_cpu.py runs live: its share of a core is 100 / x_realtime.
void BM_DefaultSessionThroughEngineBlock(benchmark::State &state)
{
    const auto blockFrames = std::uint32_t(state.range(0));
    zolv::session::GraphSpec description;
    QString error;
    if (!zolv::session::checkSessionDocument(zolv::session::defaultSessionDocument(), description, error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    std::unique_ptr<zolv::session::SessionGraph> graph = zolv::session::SessionGraph::create(description, 48000, 1024);
    if (!graph) {
        state.SkipWithError("the default session was refused (LSP Plugins missing?)");
        return;
    }
    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy, zolv::platform::host::realServices());
    WasapiAudio::Data &d = *data;
    d.sessionOnly.store(1);
    d.mixSettings.micMuted = false;
    d.mixSettings.emergency = false;
    d.voiceChain = std::make_shared<zolv::audio::VoiceChain>(48000);
    d.mainMonitorStage = std::make_shared<private_audio::MonitorStage>(kMainMonitorDelayFrames);
    d.monitorStage = d.mainMonitorStage.get();
    d.graphBlock = &sessionGraphBlockOperations();
    d.installedGraph = graph.get();
    d.microphoneSourceKey = zolv::session::fnv1a64(QStringLiteral("source-mic"));
    d.monitorMixKey = zolv::session::fnv1a64(QStringLiteral("mix-monitor"));
    d.liveMixKey = zolv::session::fnv1a64(QStringLiteral("mix-live"));
    InputPlan inputs;
    auto capture = std::make_unique<InputCapture>();
    auto lane = std::make_unique<InputLane>();
    lane->sourceKey = d.microphoneSourceKey;
    const double amplitude = std::pow(10.0, -23.0 / 20.0);
    for (std::uint32_t n = 0; n < blockFrames; ++n) {
        const auto sample = float(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * n / 48000.0));
        lane->block[2 * n] = sample;
        lane->block[2 * n + 1] = sample;
    }
    capture->lanes.push_back(std::move(lane));
    inputs.captures.push_back(std::move(capture));
    d.currentInputPlan = &inputs;
    OutputPath paths[2];
    OutputPlan outputs;
    for (int m = 0; m < 2; ++m) {
        paths[m].running.store(1);
        paths[m].startFlag.store(1);
        outputs.lanes.push_back({&paths[m], m == 0 ? d.monitorMixKey : d.liveMixKey, std::uint8_t(m == 0 ? 1 : 0), 0});
    }
    d.currentOutputPlan = &outputs;
    for (auto _ : state) {
        if (!d.processBlock(blockFrames))
            state.SkipWithError("block failed");
        for (auto &path : paths)
            path.lane.dropQueued();
        d.meterRing.reset();
    }
    report(state, double(state.iterations()) * blockFrames);
}
BENCHMARK(BM_DefaultSessionThroughEngineBlock)->Arg(96)->Arg(240)->Arg(256)->Arg(480)->Unit(benchmark::kMicrosecond);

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
