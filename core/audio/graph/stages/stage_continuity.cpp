/*
 * Decides whether stages of a new graph can carry on from those of the graph it replaces.
 * Everything is paired by position, effect i with effect i and send j with send j, so a reordered
 * chain counts as changed. The chain comparisons build on small tests of identity, shared
 * instances and settings; stageContinuesFromPrevious adds mute flags, send delays and the chains
 * upstream of a stage. The answers describe the moment of the call, since they read running values
 * such as primed frames and remaining crossfades.
 */
#include "core/audio/graph/stages/stage_continuity.h"

#include "core/audio/graph/build/graph_implementation.h"
#include "core/session/modules/prepared_plugin_worker.h"

namespace zolv::session::graph {

namespace {

// The isolated plug-in states the continuity tests accept.
constexpr std::int32_t kPluginStatusRunning = 1;

} // namespace

bool pluginHealthy(const PreparedPluginWorker &plugin)
{
    return plugin.workerFailed() && plugin.status() == kPluginStatusRunning;
}

namespace {

bool sameIdentityAndSource(const EffectStage &a, const EffectStage &b)
{
    return a.entry.idHash == b.entry.idHash && a.entry.kind == b.entry.kind
        && a.entry.sourceEffectId == b.entry.sourceEffectId;
}

// Compares which instances are referenced, not how they are set up; two stages without any
// instance match as well.
bool sameInstances(const EffectStage &a, const EffectStage &b)
{
    return a.entry.pluginReference == b.entry.pluginReference && a.entry.moduleReference == b.entry.moduleReference;
}

// The gate flag is not compared here, so callers have to turn down gated stages themselves, as
// strictKindContinues and denoiseToggleOnly do.
bool sameDenoiseSettings(const EffectNodeSpec &a, const EffectNodeSpec &b)
{
    const DenoiseSettings &x = a.denoise;
    const DenoiseSettings &y = b.denoise;
    return x.enabled == y.enabled && x.mode == y.mode && x.strength == y.strength
        && x.preserveNatural == y.preserveNatural && x.preserveHigh == y.preserveHigh
        && x.residualAttenuationDb == y.residualAttenuationDb;
}

bool primed(const EffectStage &stage)
{
    // The clamp keeps a negative latency from becoming a huge unsigned number that no frame count
    // could reach. A latency of 480 needs 480 primed frames; a latency of 0 or less is met at
    // once.
    return stage.primedFrames >= static_cast<std::uint64_t>(std::max(stage.latency(), 0));
}

// Strict mode: the kinds whose running state survives a bypass toggle in place.
bool strictKindContinues(const EffectStage &next, const EffectStage &running)
{
    if (next.hasSidechain() || running.hasSidechain())
        return false;
    const PreparedPluginWorker *plugin = next.entry.pluginReference.get();
    switch (next.entry.kind) {
    case EffectKind::Denoise:
        return !next.entry.gateEnabled && !running.entry.gateEnabled && sameDenoiseSettings(next.entry, running.entry);
    case EffectKind::Vst3: {
        const bool restingBypassed = next.entry.bypassed && running.entry.bypassed && running.wetLevel == 0.0f
            && running.wetTarget == 0.0f && primed(running) && (!plugin || plugin->workerFailed());
        const bool runningHealthy = plugin && pluginHealthy(*plugin) && running.pluginWarmupFrames == 0;
        return restingBypassed || runningHealthy;
    }
    // Nothing is left to compare here, because bypassOnlyChange has already required the same
    // module reference on both sides.
    case EffectKind::Module:
        return true;
    case EffectKind::VoiceChanger:
        return next.voiceChanger && running.voiceChanger
            && sameVoiceChangerSettings(next.entry.voiceChanger, running.entry.voiceChanger);
    // The strict test runs at every position, so one effect of another kind rejects the whole
    // chain even when its own bypass is unchanged.
    default:
        return false;
    }
}

// A bypass that differs is allowed only on the named effect and only where the stage can switch.
bool bypassChangeAllowed(const BypassChangeContext &context, const EffectStage &next, const EffectStage &running)
{
    // The name may match the effect's own id or the id of its source effect. Looking at the new
    // stage is enough, since the caller has found both ids equal on the two sides.
    if (next.entry.idHash != context.namedEffectId && next.entry.sourceEffectId != context.namedEffectId)
        return false;
    const EffectKind kind = next.entry.kind;
    if (context.strict) {
        // A Vst3 stage is missing from this list, so in strict mode it can stay in the chain but
        // its bypass cannot differ.
        const bool switchable = kind == EffectKind::Denoise || kind == EffectKind::VoiceChanger
            || (kind == EffectKind::Module && next.entry.moduleReference);
        return switchable && primed(running);
    }
    const PreparedPluginWorker *plugin = next.entry.pluginReference.get();
    return kind == EffectKind::Vst3 && plugin && pluginHealthy(*plugin);
}

// Index of a stage inside a vector of stages, or -1.
template <typename Stage>
long indexIn(const std::vector<Stage> &stages, const StageChain *stage)
{
    // Only addresses are compared, and the stage pointer is never dereferenced, so null or a stage
    // of another graph simply gives -1. The cast to the base class makes both sides the same
    // pointer type.
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (static_cast<const StageChain *>(&stages[i]) == stage)
            return static_cast<long>(i);
    }
    return -1;
}

// The predecessor's send at the same position has no delay change running and rests on the
// delay this send starts from.
bool sendDelaySettled(const SessionGraph::Impl &graph, const SessionGraph::Impl &previous, std::size_t index)
{
    // The new graph may have more sends than the previous one; an added send has no predecessor to
    // continue from.
    if (index >= previous.sends.size())
        return false;
    const SendStage &old = previous.sends[index];
    const std::int64_t start = graph.sends[index].targetDelay;
    // All three must agree: with a start of 480, an old send resting at 480 passes, while one with
    // 12 crossfade frames left, or still at 240 on its way to 480, does not.
    return old.crossfadeRemaining == 0 && old.destinationDelay == start && old.currentDelay == start;
}

// This send's chain and its channel's chain against the predecessor's send at the same position.
bool sendChainsContinue(const SessionGraph::Impl &graph, const SessionGraph::Impl &previous, std::size_t index,
                        bool compareSendChain)
{
    if (index >= previous.sends.size())
        return false;
    const SendStage &send = graph.sends[index];
    const SendStage &old = previous.sends[index];
    // The old send brings its own channel index, which is checked against the previous graph
    // before it is used there.
    if (old.channelIndex >= previous.channels.size())
        return false;
    // The channels are found through each send's own index, so a send that now reads another
    // channel passes only if that channel's chain is in the same state.
    return (!compareSendChain || sameChainState(graph, send, old))
        && sameChainState(graph, graph.channels[send.channelIndex], previous.channels[old.channelIndex]);
}

} // namespace

// A new setting has to be added to this list; otherwise a stage whose setting changed would still
// count as unchanged in strictKindContinues.
bool sameVoiceChangerSettings(const VoiceChangerSettings &a, const VoiceChangerSettings &b)
{
    return a.mode == b.mode && a.semitones == b.semitones && a.cents == b.cents
        && a.formantSemitones == b.formantSemitones && a.formantCents == b.formantCents
        && a.formantCompensation == b.formantCompensation && a.tonalityHz == b.tonalityHz && a.tiltDb == b.tiltDb
        && a.tiltCentreHz == b.tiltCentreHz && a.tiltAutomatic == b.tiltAutomatic && a.ringHz == b.ringHz
        && a.ringMix == b.ringMix && a.highpassHz == b.highpassHz && a.lowpassHz == b.lowpassHz && a.wet == b.wet
        && a.outputDb == b.outputDb;
}

// The context is added to and never cleared, so one context can collect over several chains. On
// false it may already hold changes from earlier positions, so its counts mean something only
// after true.
bool bypassOnlyChange(BypassChangeContext &context, const StageChain &newChain, const StageChain &runningChain)
{
    if (newChain.effects.size() != runningChain.effects.size())
        return false;
    if (context.strict && (newChain.restartPending || runningChain.restartPending))
        return false;
    for (std::size_t i = 0; i < newChain.effects.size(); ++i) {
        const EffectStage &next = newChain.effects[i];
        const EffectStage &running = runningChain.effects[i];
        if (!sameIdentityAndSource(next, running) || next.entry.sidechainKey != running.entry.sidechainKey
            || !(next.entry.gain == running.entry.gain) || next.sidechainDelay.size() != running.sidechainDelay.size()
            || next.latency() != running.latency() || !sameInstances(next, running)
            || next.pluginGeneration != running.pluginGeneration)
            return false;
        // This comes before the bypass comparison so that stages with an unchanged bypass are held
        // to the strict rules too.
        if (context.strict && !strictKindContinues(next, running))
            return false;
        if (next.entry.bypassed == running.entry.bypassed)
            continue;
        if (!bypassChangeAllowed(context, next, running))
            return false;
        ++context.bypassChanges;
        // A change allowed through the source effect id is counted above but does not set this
        // flag; only the effect's own id does.
        if (next.entry.idHash == context.namedEffectId)
            context.namedEffectChanged = true;
    }
    return true;
}

// Plug-in generations and pending restarts are not looked at here, unlike in bypassOnlyChange and
// sameChainStructure.
bool compareStageChains(const StageChain &a, const StageChain &b)
{
    if (a.effects.size() != b.effects.size() || a.upstreamLatency != b.upstreamLatency)
        return false;
    for (std::size_t i = 0; i < a.effects.size(); ++i) {
        const EffectStage &x = a.effects[i];
        const EffectStage &y = b.effects[i];
        if (!sameIdentityAndSource(x, y) || x.entry.bypassed != y.entry.bypassed || x.latency() != y.latency()
            || x.entry.sidechainKey != y.entry.sidechainKey || x.sidechainDelay.size() != y.sidechainDelay.size()
            || !sameInstances(x, y))
            return false;
    }
    return true;
}

bool sameChainStructure(const SessionGraph::Impl &graph, const StageChain &a, const StageChain &b,
                        std::size_t countA, std::size_t countB)
{
    // The counts are lengths, so a count equal to the chain's size is valid, and a count of 0
    // passes without looking at any stage. Either handover block is enough to refuse.
    if (graph.handoverBlocked[0] || graph.handoverBlocked[1] || a.restartPending || b.restartPending
        || countA != countB || a.upstreamLatency != b.upstreamLatency || countA > a.effects.size()
        || countB > b.effects.size())
        return false;
    for (std::size_t i = 0; i < countA; ++i) {
        const EffectStage &x = a.effects[i];
        const EffectStage &y = b.effects[i];
        // Bypass flags are not compared directly; a differing bypass passes as long as both
        // latencies agree.
        if (!sameIdentityAndSource(x, y) || x.activeLatency() != y.activeLatency() || x.latency() != y.latency()
            || x.entry.sidechainKey != y.entry.sidechainKey || !sameInstances(x, y)
            || x.pluginGeneration != y.pluginGeneration)
            return false;
        if (x.entry.pluginReference && !x.entry.pluginReference->workerFailed())
            return false;
    }
    return true;
}

bool sameChainState(const SessionGraph::Impl &, const StageChain &a, const StageChain &b)
{
    // This has to come first: it establishes equal lengths, which lets the loop index b by the
    // positions of a.
    if (!compareStageChains(a, b))
        return false;
    for (std::size_t i = 0; i < a.effects.size(); ++i) {
        if (!a.effects[i].sameState(b.effects[i]))
            return false;
    }
    return true;
}

bool denoiseToggleOnly(const SessionGraph::Impl &graph, const StageChain &a, const StageChain &b, std::size_t lastA,
                       std::size_t lastB)
{
    // A toggle id of 0 means there is no toggle. The last positions are inclusive, unlike the
    // counts of sameChainStructure: a last position of 1 examines stages 0 and 1 and needs at
    // least two effects.
    if (graph.denoiseToggleId == 0 || lastA != lastB || a.upstreamLatency != b.upstreamLatency
        || lastA >= a.effects.size() || lastB >= b.effects.size())
        return false;
    int bypassDifferences = 0;
    for (std::size_t i = 0; i <= lastA; ++i) {
        const EffectStage &x = a.effects[i];
        const EffectStage &y = b.effects[i];
        if (!sameIdentityAndSource(x, y) || x.hasSidechain() || y.hasSidechain() || x.latency() != y.latency())
            return false;
        if (x.denoiser && y.denoiser) {
            // Any other denoiser within the range fails the test, even if nothing about it
            // changed.
            if (x.entry.idHash != graph.denoiseToggleId || x.entry.gateEnabled || y.entry.gateEnabled
                || !sameDenoiseSettings(x.entry, y.entry))
                return false;
            // The toggled stage may change its active latency, as its full latency was already
            // found equal; without a toggle the active latency has to match.
            if (x.entry.bypassed != y.entry.bypassed) {
                if (++bypassDifferences > 1)
                    return false;
            } else if (x.activeLatency() != y.activeLatency()) {
                return false;
            }
            continue;
        }
        // A position with a denoiser on one side only also ends up here. Apart from the toggled
        // denoiser, only modules that share their instance and keep their bypass are accepted.
        if (x.entry.kind != EffectKind::Module || x.entry.moduleReference != y.entry.moduleReference
            || x.entry.bypassed != y.entry.bypassed || x.activeLatency() != y.activeLatency())
            return false;
    }
    // Identical chains give 0 and therefore false; the caller is asking for a toggle, not for
    // equality.
    return bypassDifferences == 1;
}

bool stageContinuesFromPrevious(const SessionGraph::Impl &graph, const StageChain *stage)
{
    if (!graph.handoverEnabled || !graph.previousGraph)
        return false;
    const SessionGraph::Impl &previous = *graph.previousGraph;

    if (const long k = indexIn(graph.channels, stage); k >= 0) {
        if (graph.spec.channels[std::size_t(k)].muted)
            return false;
        // Every send fed by this channel must have a settled delay. The channel's own chain is not
        // compared here, and a channel without sends passes.
        for (std::size_t j = 0; j < graph.sends.size(); ++j) {
            if (graph.sends[j].channelIndex == std::size_t(k) && !sendDelaySettled(graph, previous, j))
                return false;
        }
        return true;
    }
    if (const long j = indexIn(graph.sends, stage); j >= 0) {
        const SendStage &send = graph.sends[std::size_t(j)];
        if (!sendDelaySettled(graph, previous, std::size_t(j)) || graph.spec.sends[std::size_t(j)].disabled
            || graph.spec.channels[send.channelIndex].muted || graph.spec.mixes[send.mixIndex].muted)
            return false;
        // The send's own chain is left out of the comparison; what must match is the state of the
        // channel chain that feeds it.
        return sendChainsContinue(graph, previous, std::size_t(j), false);
    }
    if (const long k = indexIn(graph.mixes, stage); k >= 0) {
        if (graph.spec.mixes[std::size_t(k)].muted)
            return false;
        // A mix depends on everything that feeds it, so each of its sends must match in its own
        // chain and in its channel's chain. One differing send is enough to refuse the mix.
        for (std::size_t j = 0; j < graph.sends.size(); ++j) {
            if (graph.sends[j].mixIndex == std::size_t(k) && !sendChainsContinue(graph, previous, j, true))
                return false;
        }
        return true;
    }
    return false;
}

// An empty chain is ready. Bypass is not consulted, so a bypassed plug-in has to meet the same
// conditions as an active one.
bool chainPluginsReady(const StageChain &chain)
{
    for (const EffectStage &stage : chain.effects) {
        if (stage.hasSidechain() || stage.moduleTimingChanged)
            return false;
        if (stage.entry.kind != EffectKind::Vst3)
            continue;
        const PreparedPluginWorker *plugin = stage.entry.pluginReference.get();
        if (!plugin || !pluginHealthy(*plugin) || stage.pluginWarmupFrames != 0
            || stage.pluginGeneration != plugin->streamGeneration())
            return false;
    }
    return true;
}

} // namespace zolv::session::graph
