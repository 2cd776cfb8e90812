#pragma once

// The reference session (tests/fixtures/reference_session.h) installed on an engine record with
// the real session graph: each source arrives as a capture lane, the five mixes play on five lanes
// (the first mix the main monitor). Shared by the engine's guard tests and its benchmarks.
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/session_graph.h"
#include "tests/fixtures/reference_session.h"

#include <algorithm>
#include <memory>

namespace zolv::engine::testing {

namespace reference = zolv::bench::reference;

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

} // namespace zolv::engine::testing
