#pragma once

#include "../fake_session_graph.h"

#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/comparison/comparison_job.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/voice/voice_chain.h"

#include <memory>

namespace zolv::engine::testing {

inline constexpr std::uint64_t kMicrophone = 1;
inline constexpr std::uint64_t kMonitorMix = 30;
inline constexpr std::uint64_t kLiveMix = 40;
inline constexpr std::uint64_t kGraphKey = 77;
inline constexpr std::uint64_t kPlanKey = 5;
inline constexpr std::uint64_t kInputPlanKey = 6;
inline constexpr std::uint64_t kJobId = 9;

// An isolated plug-in whose statistics and readiness a test sets.
struct FakePlugin : session::PreparedPluginWorker {
    std::uint32_t sampleRate() const override { return kEngineSampleRate; }
    std::uint64_t quantum() const override { return kMaxBlockFrames; }
    bool hasSidechain() const override { return false; }
    std::uint32_t latencyFrames() const override { return 0; }
    std::int32_t readiness(std::int64_t) const override { return ready; }
    void statistics(session::PluginStatistics &out) const override { out = now; }

    session::PluginStatistics now;
    std::int32_t ready = 0;
};

// A graph the engine or a job holds by shared owner while the test keeps the record itself.
inline std::shared_ptr<session::SessionGraph> borrowedGraph(FakeSessionGraph &graph)
{
    return std::shared_ptr<session::SessionGraph>(graph.asSessionGraph(), [](session::SessionGraph *) {});
}

// An engine record left by a running session for the block path and the command intake, driven
// on the test thread: voice chain, main monitor stage, an installed fake graph (key 77) with the
// monitor mix 30 and the live mix 40, output plan 5 whose lane 0 is the running main monitor, and
// input plan 6. `candidate` is a second fake graph with the same mixes.
struct ComparisonEngine {
    ComparisonEngine()
        : data(makeEngineData(&safetyMute))
    {
        WasapiAudio::Data &d = *data;
        giveOpenVoicePath(d);
        d.monitorMixKey = kMonitorMix;
        d.liveMixKey = kLiveMix;
        d.microphoneSourceKey = kMicrophone;
        for (FakeSessionGraph *graph : {&installed, &candidate}) {
            graph->spec.sources = {{kMicrophone, true}};
            graph->spec.mixes.resize(2);
            graph->spec.mixes[0].id = kMonitorMix;
            graph->spec.mixes[1].id = kLiveMix;
        }
        d.graphBlock = &fakeGraphOperations();
        d.installedGraph = installed.asSessionGraph();
        d.graphKey = kGraphKey;
        d.installedGraphKey = kGraphKey;
        d.graphs[kGraphKey] = borrowedGraph(installed);

        plan = std::make_shared<OutputPlan>();
        path = std::make_shared<OutputPath>();
        path->running.store(1);
        path->startFlag.store(1);
        plan->bindings.push_back(OutputBinding{QStringLiteral("bW9uaXRvcg=="), kMonitorMix, 0, 1, 1, 0});
        plan->paths.push_back(path);
        plan->lanes.push_back({path.get(), kMonitorMix, 1, 0});
        d.outputPlans[kPlanKey] = plan;
        d.currentOutputPlan = plan.get();
        d.currentOutputPlanKey = kPlanKey;
        d.postedOutputPlanKey = kPlanKey;
        d.currentInputPlanKey = kInputPlanKey;
        d.postedInputPlanKey = kInputPlanKey;
    }

    // A job prepared for this engine's monitor lane, path A the installed graph.
    std::unique_ptr<ComparisonJob> makeJob(std::int32_t latencyA, std::int32_t latencyB, std::uint64_t id = kJobId)
    {
        auto job = std::make_unique<ComparisonJob>();
        job->candidateGraph = borrowedGraph(candidate);
        job->stageA = std::make_unique<private_audio::MonitorStage>(kMainMonitorDelayFrames);
        job->stageB = std::make_unique<private_audio::MonitorStage>(kMainMonitorDelayFrames);
        job->comparison = audio::LoudnessComparison::create(
            48000, kMaxBlockFrames, std::uint32_t(latencyA + job->stageA->reportedLatency),
            std::uint32_t(latencyB + job->stageB->reportedLatency));
        job->id = id;
        job->bindingKey = kGraphKey;
        job->outputPlanKey = kPlanKey;
        job->inputPlanKey = kInputPlanKey;
        job->mixKey = kMonitorMix;
        job->laneIndex = 0;
        job->outputPath = path.get();
        job->pathALatency = latencyA;
        job->pathBLatency = latencyB;
        job->monitorVolume = data->previewGain.load();
        return job;
    }

    // Pops every comparison report; the last one in `newest`. Returns how many there were.
    int drainReports(ComparisonReport &newest)
    {
        int count = 0;
        while (data->comparisonReports.pop(newest))
            ++count;
        return count;
    }

    std::uint8_t safetyMute = 0;
    EngineDataPtr data;
    FakeSessionGraph installed;
    FakeSessionGraph candidate;
    std::shared_ptr<OutputPlan> plan;
    std::shared_ptr<OutputPath> path;
};

} // namespace zolv::engine::testing
