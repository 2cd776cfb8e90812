/*
 * Decides a yes or no from two graphs without changing either. The entry point first rules out
 * sends whose own path is not identical and steady, then searches the channels for one whose
 * latency moved by exactly as much as the send's delay did. A channel counts only if its chain
 * differs in nothing but the retimed effect and it feeds the same mix through a plain send that
 * sets the mix's alignment. Each failed test ends in false, or moves the search on to the next
 * candidate.
 */
#include "core/audio/graph/handover/stage_handover.h"
#include "core/audio/graph/stages/stage_continuity.h"

#include "core/session/modules/native_module_instance.h"
#include "core/session/modules/prepared_plugin_worker.h"

#include <algorithm>

// Whether a send's new latency-compensation delay only mirrors the latency change of the one
// retimed effect on another path into the same mix; the send then keeps its delay line and glides.
namespace zolv::session::graph {

namespace {

// No keyed stage, no module whose timing moved, every plug-in steady on its generation.
bool chainSteady(const StageChain &chain)
{
    for (const EffectStage &stage : chain.effects) {
        if (stage.hasSidechain() || stage.moduleTimingChanged)
            return false;
        const PreparedPluginWorker *plugin = stage.entry.pluginReference.get();
        // A stage without a plug-in reference passes. The stage's generation is compared with the
        // worker's present one, so a stream restarted since the stage recorded it counts as
        // unsteady.
        if (plugin && (!pluginHealthy(*plugin) || stage.pluginWarmupFrames != 0 || stage.pluginGeneration != plugin->streamGeneration()))
            return false;
    }
    return true;
}

// The two chains differ at most in the retimed effect's latency, which has its history.
bool retimedChainsCompare(const StageChain &next, const StageChain &previous, std::uint64_t retimedId)
{
    // An empty chain cannot contain the retimed effect, and equal sizes make the shared index
    // below valid.
    if (next.effects.empty() || next.effects.size() != previous.effects.size())
        return false;
    for (std::size_t i = 0; i < next.effects.size(); ++i) {
        const EffectStage &a = next.effects[i];
        const EffectStage &b = previous.effects[i];
        if (a.entry.idHash != b.entry.idHash || a.entry.kind != b.entry.kind)
            return false;
        if (a.entry.idHash == retimedId) {
            // The old stage must have been primed for its whole latency: at 480 frames, 479 primed
            // fail and 480 pass. Clamping at zero keeps a negative latency from wrapping to a huge
            // unsigned value.
            if (b.primedFrames < std::uint64_t(std::max(b.latency(), 0)))
                return false;
        } else if (a.activeLatency() != b.activeLatency()) {
            return false;
        }
    }
    return true;
}

// A send from the retimed channel into the mix, present in both graphs with empty chains, whose
// output is what each mix aligns to.
bool alignedDirectSend(const HandoverContext &context, std::uint64_t channelId, std::uint64_t mixId)
{
    for (std::size_t j = 0; j < context.next.sends.size(); ++j) {
        // Stages and spec entries are parallel arrays, so one index must address the same send in
        // both.
        const GraphSend &entry = context.next.spec.sends[j];
        if (entry.channelId != channelId || entry.mixId != mixId || entry.disabled)
            continue;
        const std::size_t old = findSendIndex(context.previous, entry.id);
        if (old >= context.previous.sends.size())
            continue;
        const GraphSend &oldEntry = context.previous.spec.sends[old];
        const SendStage &send = context.next.sends[j];
        const SendStage &oldSend = context.previous.sends[old];
        if (oldEntry.disabled || oldEntry.channelId != entry.channelId || oldEntry.mixId != entry.mixId
            || oldEntry.gain != entry.gain || oldEntry.duckTarget != entry.duckTarget || !send.effects.empty()
            || !oldSend.effects.empty())
            continue;
        // If a slower path set either mix's upstream latency, the retimed channel's change would
        // not carry over one to one into the other sends' delays.
        if (context.next.mixes[send.mixIndex].upstreamLatency == send.activeLatency
            && context.previous.mixes[oldSend.mixIndex].upstreamLatency == oldSend.activeLatency)
            return true;
    }
    return false;
}

} // namespace

// Both indices must be valid; they are used unchecked.
bool delayChangeExplainedByRetime(const HandoverContext &context, std::size_t nextSend, std::size_t previousSend)
{
    const std::uint64_t retimed = context.pins.retimedEffectId;
    const SendStage &s1 = context.next.sends[nextSend];
    const SendStage &s0 = context.previous.sends[previousSend];
    if (retimed == 0 || context.next.appliedMicMute || context.next.halted || s1.hold || s0.hold)
        return false;
    if (s1.delayLine.empty() || s1.delayLine.size() != s0.delayLine.size())
        return false;
    const std::int64_t largest = std::max({s0.currentDelay, s0.destinationDelay, s0.targetDelay, s1.targetDelay});
    // With a line of 9600 elements, a delay of 4799 passes and 4800 fails. The old line must also
    // hold that many frames of history already, or the read position would reach audio never
    // written.
    if (largest >= std::int64_t(s1.delayLine.size() / 2) || largest > std::int64_t(s0.historyFrames))
        return false;
    const ChannelStage &c1 = context.next.channels[s1.channelIndex];
    const ChannelStage &c0 = context.previous.channels[s0.channelIndex];
    // The strict chain comparison includes upstream latency, so this send's own path kept its
    // timing and the delay change must come from elsewhere.
    if (c1.hold || c0.hold || s1.live != s0.live || c1.live != c0.live || !chainsMatch(context, s1, s0, false, false)
        || !chainsMatch(context, c1, c0, false, false) || !chainSteady(s1) || !chainSteady(s0) || !chainSteady(c1)
        || !chainSteady(c0))
        return false;

    const std::uint64_t mixId = context.next.spec.mixes[s1.mixIndex].id;
    for (std::size_t i = 0; i < context.next.channels.size(); ++i) {
        const GraphChannel &entry = context.next.spec.channels[i];
        const std::size_t old = findChannelIndex(context.previous, entry.id);
        if (old >= context.previous.channels.size())
            continue;
        const GraphChannel &oldEntry = context.previous.spec.channels[old];
        const ChannelStage &channel = context.next.channels[i];
        const ChannelStage &oldChannel = context.previous.channels[old];
        if (entry.muted || oldEntry.muted || channel.hold || oldChannel.hold || entry.sourceIds != oldEntry.sourceIds
            || entry.gain != oldEntry.gain || !retimedChainsCompare(channel, oldChannel, retimed)
            || !chainSteady(channel) || !chainSteady(oldChannel) || !alignedDirectSend(context, entry.id, mixId))
            continue;
        // If the channel goes from 480 to 960 frames, this send's target must also grow by 480,
        // say from 0 to 480. A different amount leaves the search to the remaining channels.
        if (s1.targetDelay - s0.targetDelay == std::int64_t(channel.activeLatency) - oldChannel.activeLatency)
            return true;
    }
    return false;
}

} // namespace zolv::session::graph
