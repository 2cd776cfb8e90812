// The engine driving the graph benchmarks' reference session, beside the same graph rendered alone,
// both in 240-frame blocks and in times real time: the difference is the engine's own work per
// block (source list, monitor limiter, five lanes, meter snapshot with the graph's meters). Also
// the engine thread pacing that session on the virtual clock.
#include "bench/graph/reference_session.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine_graph/graph_block_table.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/session_graph.h"
#include "platform/host/timing/virtual_services.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace zolv::engine;
namespace reference = zolv::bench::reference;

constexpr std::uint32_t kEngineBlock = 240;

void report(benchmark::State &state, double frames)
{
    state.counters["x_realtime"] = benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate);
}

// The reference session installed on an engine record: each source arrives as a capture lane, the
// five mixes play on five lanes (the first mix the main monitor).
struct ReferenceEngine {
    std::uint8_t privacy = 0;
    EngineDataPtr data;
    std::unique_ptr<zolv::session::SessionGraph> graph;
    InputPlan inputs;
    OutputPath paths[reference::kMixes];
    OutputPlan outputs;

    explicit ReferenceEngine(zolv::platform::host::Services &services = zolv::platform::host::realServices())
        : data(makeEngineData(&privacy, services))
    {
        graph = zolv::session::SessionGraph::create(reference::referenceSession(false), reference::kRate, 1024);
    }

    void install()
    {
        WasapiAudio::Data &d = *data;
        d.mixSettings.micMuted = false;
        d.mixSettings.emergency = false;
        if (!d.voiceChain)
            d.voiceChain = std::make_shared<zolv::audio::VoiceChain>(48000);
        d.mainMonitorStage = std::make_shared<private_audio::MonitorStage>(kMainMonitorDelayFrames);
        d.monitorStage = d.mainMonitorStage.get();
        d.graphBlock = &sessionGraphBlockOperations();
        d.installedGraph = graph.get();
        d.microphoneSourceKey = reference::kFirstSource;
        const auto &mixes = graph->spec().mixes;
        d.monitorMixKey = mixes[0].id;
        d.liveMixKey = mixes[1].id;
        const auto blocks = reference::sourceBlocks();
        auto capture = std::make_unique<InputCapture>();
        for (int s = 0; s < reference::kSources; ++s) {
            auto lane = std::make_unique<InputLane>();
            lane->sourceKey = reference::kFirstSource + std::uint64_t(s);
            std::copy_n(blocks[std::size_t(s)].begin(), lane->block.size(), lane->block.begin());
            capture->lanes.push_back(std::move(lane));
        }
        inputs.captures.push_back(std::move(capture));
        d.currentInputPlan = &inputs;
        for (int m = 0; m < reference::kMixes; ++m) {
            paths[m].running.store(1);
            paths[m].startFlag.store(1);
            outputs.lanes.push_back({&paths[m], mixes[std::size_t(m)].id, std::uint8_t(m == 0 ? 1 : 0), 0});
        }
        d.currentOutputPlan = &outputs;
    }
    // Stands in for the render threads and the control side's meter reader.
    void drain()
    {
        for (auto &path : paths)
            path.lane.dropQueued();
        data->meterRing.reset();
    }
};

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
