/*
 * Adapts the session graph to the table of plain functions through which the engine drives a graph
 * during a block. Most entries only forward to one graph method under the engine's name for it.
 * The others convert between the engine's fixed-size records and the session's, and each of those
 * copies is cut to the smaller side. The table is filled once and then shared by reference, and
 * the functions hold no graph themselves: the graph comes in with each call.
 */
#include "core/audio/graph/engine_binding/graph_block_table.h"

#include "core/audio/engine/block/analyzer_records.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/audio/graph/process/analysis_probe.h"
#include "core/session/graph/session_graph.h"

#include <algorithm>

namespace zolv::engine {

namespace {

using session::SessionGraph;

const session::GraphSpec &spec(const SessionGraph &graph)
{
    return graph.spec();
}

// Translates the engine's sources into session inputs, renders one block and, if analysis is
// given, copies the tapped stereo lanes into it. On a false return the analysis block has not been
// written.
bool render(SessionGraph &graph, const GraphBlockSource *sources, std::size_t count, std::uint32_t frames,
            std::uint32_t flags, AnalyzerBlock *analysis)
{
    std::array<session::SourceInput, session::kGraphMaximumSources> inputs{};
    // Sources past the graph's maximum are dropped rather than written beyond the array.
    count = std::min(count, inputs.size());
    // The captures (the microphone and the input lanes) are the live sources.
    for (std::size_t i = 0; i < count; ++i)
        inputs[i] = {sources[i].key, sources[i].samples, sources[i].calibrate};
    // The tap is one block of two stereo lanes; one per engine thread, never on its stack twice.
    static thread_local session::graph::AnalysisTap tap;
    // The tap outlives the call, so its frame count must be cleared; otherwise a block that taps
    // nothing would pass on the lanes of an earlier block.
    tap.frames = 0;
    if (!graph.render(inputs.data(), count, frames, flags, analysis ? &tap : nullptr))
        return false;
    if (analysis && tap.frames > 0) {
        // Two floats per frame: a tap of 480 frames copies 960 samples per lane. The cap keeps the
        // copy within kMaxBlockFrames frames.
        const std::size_t samples = std::size_t(std::min<std::uint64_t>(tap.frames, kMaxBlockFrames)) * 2;
        std::copy_n(tap.input.begin(), samples, analysis->monitorLanes[0].begin());
        std::copy_n(tap.output.begin(), samples, analysis->monitorLanes[1].begin());
        analysis->monitorFrames = tap.frames;
    }
    return true;
}

const float *mixOutputBuffer(SessionGraph &graph, std::uint64_t key)
{
    return graph.mixOutputBuffer(key);
}

const float *mixStageBuffer(SessionGraph &graph, std::uint64_t key)
{
    return graph.mixStageBuffer(key);
}

bool readMixTap(SessionGraph &graph, std::uint64_t key, std::uint64_t mask, float *out, std::uint32_t frames,
                bool afterOutputStage)
{
    return graph.readMixTap(key, mask, out, frames, afterOutputStage);
}

std::int32_t mixLatencyFrames(SessionGraph &graph, std::uint64_t key)
{
    return graph.mixLatencyFrames(key);
}

std::int32_t mixOutputDelayFrames(SessionGraph &graph, std::uint64_t key)
{
    return graph.mixOutputDelayFrames(key);
}

bool mixBypassable(SessionGraph &graph, std::uint64_t key)
{
    return graph.mixBypassable(key);
}

void setMeterSink(SessionGraph &graph, std::uint64_t effectKey)
{
    graph.setInspectedEffect(effectKey);
}

void setDuckInspect(SessionGraph &graph, std::uint64_t mixKey, std::uint64_t targetKey)
{
    graph.setDuckInspect(mixKey, targetKey);
}

void setAnalysisTarget(SessionGraph &graph, std::uint64_t effectKey, std::int32_t mode)
{
    graph.setAnalysisTarget(effectKey, mode);
}

const float *analysisCapture(SessionGraph &graph)
{
    return graph.analysisCapture();
}

std::int32_t analysisCaptureLatency(SessionGraph &graph)
{
    return graph.analysisLatency();
}

std::uint64_t routedSourceMask(SessionGraph &graph, std::uint64_t mixKey, std::uint64_t candidates)
{
    return graph.excludedSourcesReaching(mixKey, candidates);
}

// A full-size array is handed over on each call. Given two masks, entries 0 and 1 come from the
// caller and the remaining ones are zero; masks past the maximum number of mixes are ignored.
void applyMixSourceMasks(SessionGraph &graph, const std::uint64_t *masks, std::size_t count)
{
    std::array<std::uint64_t, session::kGraphMaximumMixes> exclusions{};
    std::copy_n(masks, std::min(count, exclusions.size()), exclusions.begin());
    graph.setMixExclusionMasks(exclusions);
}

// Returns how many records were really copied, so 40 records into 32 slots give 32. Slots past
// that count keep what they held before.
template <typename Records, typename Meters>
std::uint64_t copyRecords(const Records &from, Meters &to)
{
    const std::size_t count = std::min(from.size(), to.size());
    std::copy_n(from.begin(), count, to.begin());
    return count;
}

// Readers of the snapshot must go by the counts, since the arrays are not cleared between calls
// and may hold older records behind the last valid one.
void copyMeters(const SessionGraph &graph, MeterSnapshot &snapshot)
{
    snapshot.channelMeterCount = copyRecords(graph.channelMeters(), snapshot.channelMeters);
    snapshot.mixMeterCount = copyRecords(graph.mixMeters(), snapshot.mixMeters);
    snapshot.sendMeterCount = copyRecords(graph.sendMeters(), snapshot.sendMeters);
    snapshot.analysisProbe = graph.analysisProbe();
    snapshot.duckProbe = graph.duckProbe();
}

void forgetSource(SessionGraph &graph, std::uint64_t sourceKey)
{
    graph.resetSource(sourceKey);
}

// Restarts the source in the graph, then converts the two mix lists to the engine's type, each
// copied up to the shorter of the two sizes.
SourceRestartMixes restartSource(SessionGraph &graph, std::uint64_t sourceKey, bool comparisonEligible)
{
    const session::ResetMixes mixes = graph.restartSource(sourceKey, comparisonEligible);
    SourceRestartMixes result;
    std::copy_n(mixes.reset.begin(), std::min(mixes.reset.size(), result.reset.size()), result.reset.begin());
    std::copy_n(mixes.spared.begin(), std::min(mixes.spared.size(), result.spared.size()), result.spared.begin());
    return result;
}

// Starts from the unbound table, so an entry not assigned here keeps the function, if there is
// one, that the unbound table gives it.
GraphBlockOperations makeOperations()
{
    GraphBlockOperations operations = unboundGraphBlockOperations();
    operations.spec = spec;
    operations.render = render;
    operations.mixOutputBuffer = mixOutputBuffer;
    operations.mixStageBuffer = mixStageBuffer;
    operations.readMixTap = readMixTap;
    operations.mixLatencyFrames = mixLatencyFrames;
    operations.mixOutputDelayFrames = mixOutputDelayFrames;
    operations.mixBypassable = mixBypassable;
    operations.setMeterSink = setMeterSink;
    operations.setDuckInspect = setDuckInspect;
    operations.setAnalysisTarget = setAnalysisTarget;
    operations.analysisCapture = analysisCapture;
    operations.analysisCaptureLatency = analysisCaptureLatency;
    operations.routedSourceMask = routedSourceMask;
    operations.applyMixSourceMasks = applyMixSourceMasks;
    operations.copyMeters = copyMeters;
    operations.forgetSource = forgetSource;
    operations.restartSource = restartSource;
    return operations;
}

} // namespace

// The table is a function-local static: the first call builds it, C++ makes that initialisation
// thread-safe, and the reference stays valid until the program's static objects are destroyed.
const GraphBlockOperations &sessionGraphBlockOperations()
{
    static const GraphBlockOperations operations = makeOperations();
    return operations;
}

} // namespace zolv::engine
