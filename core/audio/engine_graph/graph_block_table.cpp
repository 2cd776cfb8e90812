/*
 * Adapts the engine's table of graph operations to SessionGraph. The table's functions find their
 * mix by key or reach straight into the graph's implementation record, while render converts the
 * engine's sources and analysis block to the graph's own types and back. Buffers are handed out as
 * pointers into the graph's storage, so they must not outlive the graph. Meters and restart
 * results are copied instead, cut to the smaller of the two arrays. makeOperations gathers the
 * functions into a single table that lives until the program ends.
 */
#include "core/audio/engine_graph/graph_block_table.h"

#include "core/audio/engine/block/analyzer_records.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/process/analysis_probe.h"

#include <algorithm>
#include <cstring>

namespace zolv::engine {

namespace {

using session::SessionGraph;

// The index of the mix with this key (the graph builds its mixes in description order), or the
// mix count.
std::size_t mixIndex(const SessionGraph::Impl &graph, std::uint64_t key)
{
    // Bounded by both arrays, so an index that is found fits the description and the built mixes
    // alike. With duplicate keys the first mix wins.
    for (std::size_t i = 0; i < graph.spec.mixes.size() && i < graph.mixes.size(); ++i)
        if (graph.spec.mixes[i].id == key)
            return i;
    return graph.mixes.size();
}

const session::GraphSpec &spec(const SessionGraph &graph)
{
    return graph.spec();
}

// Returns false when the graph refuses the block, and the analysis block is then left untouched.
// Sources beyond kGraphMaximumSources are dropped.
bool render(SessionGraph &graph, const GraphBlockSource *sources, std::size_t count, std::uint32_t frames,
            std::uint32_t flags, AnalyzerBlock *analysis)
{
    std::array<session::SourceInput, session::kGraphMaximumSources> inputs{};
    count = std::min(count, inputs.size());
    // The captures (the microphone and the input lanes) are the live sources.
    for (std::size_t i = 0; i < count; ++i)
        inputs[i] = {sources[i].key, sources[i].samples, sources[i].calibrate};
    // The tap is one block of two stereo lanes; one per engine thread, never on its stack twice.
    static thread_local session::graph::AnalysisTap tap;
    // The tap outlives the call, so its frame count is cleared first; otherwise a block in which
    // the graph writes no tap would pass on the lanes of an earlier one.
    tap.frames = 0;
    if (!graph.render(inputs.data(), count, frames, flags, analysis ? &tap : nullptr))
        return false;
    if (analysis && tap.frames > 0) {
        // Two floats per stereo frame: a tap of 480 frames copies 960 floats to each lane, as long
        // as kMaxBlockFrames is no smaller. Lane 0 takes the tap's input and lane 1 its output.
        const std::size_t samples = std::size_t(std::min<std::uint64_t>(tap.frames, kMaxBlockFrames)) * 2;
        std::copy_n(tap.input.begin(), samples, analysis->monitorLanes[0].begin());
        std::copy_n(tap.output.begin(), samples, analysis->monitorLanes[1].begin());
        analysis->monitorFrames = tap.frames;
    }
    return true;
}

const float *mixOutputBuffer(SessionGraph &graph, std::uint64_t key)
{
    SessionGraph::Impl &impl = graph.implementation();
    const std::size_t m = mixIndex(impl, key);
    return m < impl.mixes.size() && !impl.mixes[m].output.empty() ? impl.mixes[m].output.data() : nullptr;
}

// Reads the mixOutput member, while mixOutputBuffer reads output. Samples from here pair with
// mixOutputDelayFrames, those from mixOutputBuffer with mixLatencyFrames.
const float *mixStageBuffer(SessionGraph &graph, std::uint64_t key)
{
    SessionGraph::Impl &impl = graph.implementation();
    const std::size_t m = mixIndex(impl, key);
    return m < impl.mixes.size() && !impl.mixes[m].mixOutput.empty() ? impl.mixes[m].mixOutput.data() : nullptr;
}

std::int32_t mixLatencyFrames(SessionGraph &graph, std::uint64_t key)
{
    SessionGraph::Impl &impl = graph.implementation();
    const std::size_t m = mixIndex(impl, key);
    return m < impl.mixes.size() ? impl.mixes[m].activeLatency : 0;
}

// The latency up to the mix's stage buffer: without its output stage.
std::int32_t mixOutputDelayFrames(SessionGraph &graph, std::uint64_t key)
{
    SessionGraph::Impl &impl = graph.implementation();
    const std::size_t m = mixIndex(impl, key);
    if (m >= impl.mixes.size())
        return 0;
    const std::int32_t outputStage = m < impl.mixMeters.size() ? impl.mixMeters[m].outputStageDelay : 0;
    // With an active latency of 700 frames and an output stage of 240, the result is 460. The
    // clamp keeps a stage delay larger than the total from giving a negative latency.
    return std::max(impl.mixes[m].activeLatency - outputStage, 0);
}

void setMeterSink(SessionGraph &graph, std::uint64_t effectKey)
{
    graph.implementation().inspectedEffectId = effectKey;
}

void setDuckInspect(SessionGraph &graph, std::uint64_t mixKey, std::uint64_t targetKey)
{
    graph.implementation().duckInspectMixId = mixKey;
    graph.implementation().duckInspectChannelId = targetKey;
}

void setAnalysisTarget(SessionGraph &graph, std::uint64_t effectKey, std::int32_t mode)
{
    graph.implementation().auditionEffectId = effectKey;
    graph.implementation().auditionMode = mode;
}

const float *analysisCapture(SessionGraph &graph)
{
    SessionGraph::Impl &impl = graph.implementation();
    // The buffer is allocated when the graph is built, so its size says nothing about its content;
    // captureValid decides whether there is a capture to read.
    return impl.captureValid && !impl.captureBuffer.empty() ? impl.captureBuffer.data() : nullptr;
}

std::int32_t analysisCaptureLatency(SessionGraph &graph)
{
    return graph.implementation().captureLatency;
}

// Overwrites the mask of every mix in the array: with three mixes and a count of 1, the first
// takes masks[0] and the other two fall back to 0. Surplus masks are ignored.
void applyMixSourceMasks(SessionGraph &graph, const std::uint64_t *masks, std::size_t count)
{
    auto &exclusions = graph.implementation().mixExclusionMask;
    for (std::size_t m = 0; m < exclusions.size(); ++m)
        exclusions[m] = m < count ? masks[m] : 0;
}

// Returns the number of records copied. Entries of the target past that number keep what they
// held, so a reader must stop at the count stored beside them.
template <typename Records, typename Meters>
std::uint64_t copyRecords(const Records &from, Meters &to)
{
    const std::size_t count = std::min(from.size(), to.size());
    std::copy_n(from.begin(), count, to.begin());
    return count;
}

void copyMeters(const SessionGraph &graph, MeterSnapshot &snapshot)
{
    const SessionGraph::Impl &impl = graph.implementation();
    snapshot.channelMeterCount = copyRecords(impl.channelMeters, snapshot.channelMeters);
    snapshot.mixMeterCount = copyRecords(impl.mixMeters, snapshot.mixMeters);
    snapshot.sendMeterCount = copyRecords(impl.sendMeters, snapshot.sendMeters);
}

void forgetSource(SessionGraph &graph, std::uint64_t sourceKey)
{
    graph.resetSource(sourceKey);
}

SourceRestartMixes restartSource(SessionGraph &graph, std::uint64_t sourceKey, bool comparisonEligible)
{
    const session::ResetMixes mixes = graph.restartSource(sourceKey, comparisonEligible);
    SourceRestartMixes result;
    std::copy_n(mixes.reset.begin(), std::min(mixes.reset.size(), result.reset.size()), result.reset.begin());
    std::copy_n(mixes.spared.begin(), std::min(mixes.spared.size(), result.spared.size()), result.spared.begin());
    return result;
}

GraphBlockOperations makeOperations()
{
    // Starting from the unbound table gives every entry not assigned below a defined answer, so
    // these assignments must follow it.
    GraphBlockOperations operations = unboundGraphBlockOperations();
    operations.spec = spec;
    operations.render = render;
    operations.mixOutputBuffer = mixOutputBuffer;
    operations.mixStageBuffer = mixStageBuffer;
    operations.mixLatencyFrames = mixLatencyFrames;
    operations.mixOutputDelayFrames = mixOutputDelayFrames;
    operations.setMeterSink = setMeterSink;
    operations.setDuckInspect = setDuckInspect;
    operations.setAnalysisTarget = setAnalysisTarget;
    operations.analysisCapture = analysisCapture;
    operations.analysisCaptureLatency = analysisCaptureLatency;
    operations.applyMixSourceMasks = applyMixSourceMasks;
    operations.copyMeters = copyMeters;
    operations.forgetSource = forgetSource;
    operations.restartSource = restartSource;
    return operations;
}

} // namespace

const GraphBlockOperations &sessionGraphBlockOperations()
{
    // Built on the first call and never changed or moved afterwards, so a caller may keep the
    // address.
    static const GraphBlockOperations operations = makeOperations();
    return operations;
}

} // namespace zolv::engine
