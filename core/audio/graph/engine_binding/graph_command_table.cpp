/*
 * Adapts the session graph to the table of functions the engine's command side uses: building a
 * graph, handing state from the installed graph to its successor, and changing a running graph in
 * place. The path of a new graph goes through prepareDescription, createGraph and
 * adoptRuntimeState, in that order. The in-place updates report failure as false. The latency
 * queries reduce many stages to one largest value, from the description and from the meter records
 * respectively. The functions keep no state of their own.
 */
#include "core/audio/graph/engine_binding/graph_command_table.h"

#include "core/audio/graph/description/monitor_split.h"
#include "core/audio/graph/stages/stage_records.h"
#include "core/session/graph/session_graph.h"
#include "core/session/modules/native_module_instance.h"

#include <algorithm>

namespace zolv::engine {

namespace {

using session::SessionGraph;

// Both graphs are changed, because next takes running state out of installed by swapping. The key
// is compared with those in the transfer record; 0 or another graph's key disables the record's
// hints, while the ordinary handover still takes place.
void adoptRuntimeState(SessionGraph &next, SessionGraph &installed, const session::EffectCarryOver &transfer,
                       std::uint64_t installedKey)
{
    next.takeOver(installed, transfer, installedKey);
}

void resetRuntimeState(SessionGraph &graph)
{
    graph.reset();
}

void refreshActivity(SessionGraph &graph, bool micMuted)
{
    graph.setMicMuted(micMuted);
}

bool mixBypassAllowed(SessionGraph &graph, std::uint64_t mixKey)
{
    return graph.mixBypassable(mixKey);
}

// The handover keeps a listed mix's state only when it may be written directly.
bool mixRetained(SessionGraph &graph, std::uint64_t mixKey)
{
    return graph.mixArmedForDirect(mixKey);
}

// The count is checked against both arrays before anything is written: 33 entries for a 32-slot
// target give false and leave the target and its count as they were, while exactly 32 pass.
template <std::size_t N, std::size_t M>
bool copyLevels(const std::array<session::LevelEntry, N> &from, std::uint64_t count,
                std::array<session::LevelEntry, M> &to, std::uint64_t &toCount)
{
    if (count > N || count > M)
        return false;
    std::copy_n(from.begin(), count, to.begin());
    toCount = count;
    return true;
}

// The chain of && stops at the first list that does not fit, so applyLevels sees either all three
// lists or nothing, and an oversized command leaves the graph unchanged.
bool updateLevels(SessionGraph &graph, const ControlCommand &levels)
{
    // One update on the engine thread's stack: a few kilobytes, no allocation.
    session::LevelUpdate update;
    return copyLevels(levels.channelLevels, levels.channelLevelCount, update.channels, update.channelCount)
        && copyLevels(levels.sendLevels, levels.sendLevelCount, update.sends, update.sendCount)
        && copyLevels(levels.mixLevels, levels.mixLevelCount, update.mixes, update.mixCount)
        && graph.applyLevels(update);
}

// The command speaks of enabled and the graph of bypassed, hence the negation: enabling an effect
// passes false.
bool setEffectBypass(SessionGraph &graph, std::uint64_t effectId, bool enabled)
{
    return graph.setEffectBypassed(effectId, !enabled);
}

// moduleContext must really point to a NativeModuleInstance or be null, because the cast from void
// checks nothing.
bool updateEffectParameters(SessionGraph &graph, std::uint64_t effectId, const void *moduleContext,
                            const session::ParameterEvent *entries, std::uint32_t count)
{
    return graph.updateEffectParameters(effectId, static_cast<const session::NativeModuleInstance *>(moduleContext),
                                        entries, count);
}

bool updateDenoise(SessionGraph &graph, std::uint64_t effectId, float strength, float residualAttenuationDb)
{
    return graph.updateDenoise(effectId, strength, residualAttenuationDb);
}

bool setLimiterToggles(SessionGraph &graph, const LimiterToggle *toggles, std::uint64_t count)
{
    return graph.setLimiterToggles(toggles, std::size_t(count));
}

// What the monitor stage must be able to delay: the largest latency of a mix, a module-backed
// effect or a hosted plug-in effect.
std::uint32_t largestLatencyFrames(const SessionGraph &graph)
{
    const session::GraphSpec &spec = graph.spec();
    // Starting from 0 means a negative latency can never win, so the final conversion to unsigned
    // cannot wrap. Mixes at 480 and 1200 frames with a module effect at 2048 give 2048.
    std::int64_t largest = 0;
    for (const session::GraphMix &mix : spec.mixes)
        largest = std::max<std::int64_t>(largest, graph.mixLatencyFrames(mix.id));
    // Looks at single effects, not at sums along a chain, and does not ask whether an effect is
    // bypassed. An effect with both references is counted with both latencies.
    const auto effects = [&](const std::vector<session::EffectNodeSpec> &chain) {
        for (const session::EffectNodeSpec &entry : chain) {
            if (entry.moduleReference)
                largest = std::max<std::int64_t>(largest, entry.moduleReference->timing.latencyFrames);
            if (entry.pluginReference)
                largest = std::max<std::int64_t>(largest, entry.latencyFrames);
        }
    };
    for (const session::GraphChannel &channel : spec.channels)
        effects(channel.effects);
    for (const session::GraphSend &send : spec.sends)
        effects(send.effects);
    for (const session::GraphMix &mix : spec.mixes)
        effects(mix.effects);
    return std::uint32_t(largest);
}

// Answers from the description alone; whether the source is live at the moment plays no part.
bool hasSource(const SessionGraph &graph, std::uint64_t sourceKey)
{
    const std::vector<session::GraphSource> &sources = graph.spec().sources;
    return std::any_of(sources.begin(), sources.end(),
                       [sourceKey](const session::GraphSource &source) { return source.id == sourceKey; });
}

// A built graph holds its description monitor-split: levels are listed in that shape.
bool prepareDescription(session::GraphSpec &description)
{
    // The reason for a failure is not passed on. After false the description may already contain
    // some variants and rerouted sends, so it is no longer the one that was handed in.
    return session::graph::splitMonitorChannels(description);
}

// The error is written on success too, then with the value of Error::ok, so the caller need not
// initialise it.
std::shared_ptr<SessionGraph> createGraph(const session::GraphSpec &description, std::uint32_t sampleRate,
                                          std::uint64_t blockCapacity, std::uint32_t &error)
{
    session::Error code = session::Error::ok;
    std::shared_ptr<SessionGraph> graph = SessionGraph::create(description, sampleRate, blockCapacity, &code);
    error = std::uint32_t(code);
    return graph;
}

// Unlike largestLatencyFrames this takes the latencies recorded for whole channels and sends, not
// those of single effects. Channels at 960, sends at 1440 and mixes at 480 give 1440.
std::uint32_t startLatencyFrames(const SessionGraph &graph)
{
    std::int64_t largest = 0;
    for (const session::GraphMix &mix : graph.spec().mixes)
        largest = std::max<std::int64_t>(largest, graph.mixLatencyFrames(mix.id));
    // Both accessors return references to containers of one type, which lets a single loop visit
    // them through pointers without copying the records.
    for (const auto *meters : {&graph.channelMeters(), &graph.sendMeters()})
        for (const session::graph::StageMeterRecord &record : *meters)
            largest = std::max<std::int64_t>(largest, record.latency);
    return std::uint32_t(largest);
}

// Named one by one over the unbound table, so that an entry added later is never left empty.
GraphCommandOperations makeCommandOperations()
{
    GraphCommandOperations operations = unboundGraphCommandOperations();
    operations.adoptRuntimeState = adoptRuntimeState;
    operations.resetRuntimeState = resetRuntimeState;
    operations.refreshActivity = refreshActivity;
    operations.mixBypassable = mixBypassAllowed;
    operations.mixRetained = mixRetained;
    operations.updateLevels = updateLevels;
    operations.setEffectBypass = setEffectBypass;
    operations.updateEffectParameters = updateEffectParameters;
    operations.updateDenoise = updateDenoise;
    operations.setLimiterToggles = setLimiterToggles;
    operations.largestLatencyFrames = largestLatencyFrames;
    operations.hasSource = hasSource;
    operations.prepareDescription = prepareDescription;
    operations.createGraph = createGraph;
    operations.startLatencyFrames = startLatencyFrames;
    return operations;
}

} // namespace

// Built at the first call and shared from then on; callers may keep the reference for as long as
// the program runs.
const GraphCommandOperations &sessionGraphCommandOperations()
{
    static const GraphCommandOperations operations = makeCommandOperations();
    return operations;
}

} // namespace zolv::engine
