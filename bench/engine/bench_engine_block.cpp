// The engine's own work around the session graph: one 240-frame block through the block path
// (inputs, graph stage, monitor limiter, four output lanes, meters, analysis) over a stand-in graph
// whose mixes cost nothing, and the engine thread pacing such blocks on the virtual clock. Both in
// times real time of the audio processed.
#include "bench/stereo_frames.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/voice/voice_chain.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/core/audio/engine/fake_session_graph.h"

#include <chrono>
#include <memory>

namespace {

using namespace zolv::engine;
using zolv::engine::testing::FakeSessionGraph;
using zolv::engine::testing::openMixSettings;

constexpr std::uint32_t kBlock = 240;
constexpr std::size_t kLanes = 4;

// A graph of five mixes, an output plan of four running lanes (the first the main monitor) and an
// empty input plan, installed on `data`.
struct Session {
    FakeSessionGraph graph;
    OutputPlan outputs;
    InputPlan inputs;
    std::vector<std::unique_ptr<OutputPath>> paths;

    void install(WasapiAudio::Data &data)
    {
        graph.spec.sources = {{1, true}, {2, false}};
        graph.spec.mixes.resize(5);
        for (std::size_t m = 0; m < 5; ++m)
            graph.spec.mixes[m].id = 30 + m;
        for (std::size_t i = 0; i < kLanes; ++i) {
            paths.push_back(std::make_unique<OutputPath>());
            paths.back()->running.store(1);
            paths.back()->startFlag.store(1);
            outputs.lanes.push_back({paths.back().get(), 30 + i, std::uint8_t(i == 0 ? 1 : 0), 0});
        }
        data.graphBlock = &zolv::engine::testing::fakeGraphOperations();
        data.installedGraph = graph.asSessionGraph();
        data.monitorMixKey = 30;
        data.liveMixKey = 31;
        data.microphoneSourceKey = 1;
        data.currentOutputPlan = &outputs;
        data.currentInputPlan = &inputs;
    }
    // Stands in for the render threads: the lanes never fill.
    void drainLanes()
    {
        for (auto &path : paths)
            path->lane.dropQueued();
    }
};

void BM_EngineBlockPath(benchmark::State &state)
{
    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy);
    data->sessionOnly.store(1);
    data->mixSettings = openMixSettings();
    data->voiceChain = std::make_shared<zolv::audio::VoiceChain>(48000);
    data->mainMonitorStage = std::make_shared<private_audio::MonitorStage>(kMainMonitorDelayFrames);
    data->monitorStage = data->mainMonitorStage.get();
    Session session;
    session.install(*data);
    for (auto _ : state) {
        if (!data->processBlock(kBlock))
            state.SkipWithError("block failed");
        session.drainLanes();
        data->meterRing.reset();
    }
    zolv::bench::reportRealTime(state, int(kBlock));
}
BENCHMARK(BM_EngineBlockPath);

// The engine thread on a virtual timer: each iteration moves 100 ms of virtual time (20 paced
// wakes of 240 frames), including the virtual clock's own stepping between the threads.
void BM_EngineThreadVirtualClock(benchmark::State &state)
{
    zolv::platform::host::VirtualServices services;
    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy, services);
    WasapiAudio handle = WasapiAudio::borrow(*data);
    QString error;
    if (!handle.prepareNativeSessionDefault(openMixSettings(), error, 0)) {
        state.SkipWithError("no session");
        return;
    }
    Session session;
    session.install(*data);
    services.advance(std::chrono::milliseconds(3));
    const std::uint64_t start = data->processedFrames.load();
    for (auto _ : state) {
        services.advance(std::chrono::milliseconds(100));
        session.drainLanes();
        data->meterRing.reset();
    }
    const std::uint64_t frames = data->processedFrames.load() - start;
    data->stop();
    state.counters["x_realtime"] = benchmark::Counter(double(frames) / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineThreadVirtualClock)->UseRealTime();

} // namespace
