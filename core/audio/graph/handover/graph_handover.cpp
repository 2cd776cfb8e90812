/*
 * Moves the running state of an installed graph into the graph that replaces it, so that sound
 * continues across the change. handOverGraphState first decides which hints apply and merges the
 * live flags, then works through channels, sends and mixes, and last settles shared instances and
 * departing stages. The order matters: the sends' delay decisions read stage state that the chains
 * have already taken over. Partners are found by identifier, and a part whose routing changed too
 * much keeps its fresh state. Buffers and processors are mostly swapped, which leaves the old
 * graph with the new graph's unused ones.
 */
#include "core/audio/graph/handover/graph_handover.h"

#include "core/audio/graph/handover/stage_handover.h"
#include "core/audio/graph/process/block_steps.h"
#include "core/audio/graph/stage_kernels/duck/duck_settings.h"
#include "core/session/modules/native_module_instance.h"
#include "core/session/modules/prepared_plugin_worker.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zolv::session::graph {

namespace {

// Compares by position, so the same sources in another order count as different. The live flag is
// the one in the description, not the running one in sourceLive.
bool sameSources(const SessionGraph::Impl &a, const SessionGraph::Impl &b)
{
    if (a.spec.sources.size() != b.spec.sources.size())
        return false;
    for (std::size_t s = 0; s < a.spec.sources.size(); ++s) {
        if (a.spec.sources[s].id != b.spec.sources[s].id || a.spec.sources[s].live != b.spec.sources[s].live)
            return false;
    }
    return true;
}

// The four-iterator form of std::equal is also false when one list is longer than the other.
bool sameOutputs(const GraphSpec &a, const GraphSpec &b)
{
    return std::equal(a.outputs.begin(), a.outputs.end(), b.outputs.begin(), b.outputs.end(),
                      [](const GraphOutput &x, const GraphOutput &y) {
                          return x.id == y.id && x.mixId == y.mixId && x.endpointKey == y.endpointKey
                              && x.channelOffset == y.channelOffset;
                      });
}

// Gains are compared exactly: even the smallest level change makes the routing differ. The effect
// chains are left to the callers.
bool sameChannelRouting(const GraphChannel &a, const GraphChannel &b)
{
    return a.id == b.id && a.sourceIds == b.sourceIds && a.muted == b.muted && a.gain == b.gain;
}

bool sameSendRouting(const GraphSend &a, const GraphSend &b)
{
    return a.id == b.id && a.channelId == b.channelId && a.mixId == b.mixId && a.disabled == b.disabled
        && a.gain == b.gain && a.duckTarget == b.duckTarget;
}

bool sameMixLevels(const GraphMix &a, const GraphMix &b)
{
    return a.id == b.id && a.muted == b.muted && a.gain == b.gain;
}

// What the per-effect comparison of sameGraphShapeForEffect found.
struct EffectShape {
    // Matched against both the identifier and the sourceEffectId of a stage, so one edit may cover
    // several stages.
    std::uint64_t effectId = 0;
    // When set, the whole graph has to consist of a few kinds of effect, without sidechains or
    // held chains.
    bool anyKind = false;
    // Becomes true once a stage belongs to the named effect; a graph of equal shape that does not
    // contain it must not be accepted.
    bool met = false;
};

// Stage by stage: the same identities, buffers, latencies and instances; the named effect may
// differ in its parameters, every other stage must keep its running state as it is.
bool chainShapeEqual(EffectShape &shape, const StageChain &a, const StageChain &b)
{
    if (a.effects.size() != b.effects.size() || a.upstreamLatency != b.upstreamLatency
        || (shape.anyKind && (a.hold || b.hold)))
        return false;
    for (std::size_t i = 0; i < a.effects.size(); ++i) {
        const EffectStage &x = a.effects[i];
        const EffectStage &y = b.effects[i];
        if (x.entry.idHash != y.entry.idHash || x.entry.kind != y.entry.kind
            || x.entry.sourceEffectId != y.entry.sourceEffectId || x.dryDelay.size() != y.dryDelay.size()
            || x.latency() != y.latency() || x.entry.pluginReference != y.entry.pluginReference
            || x.entry.moduleReference != y.entry.moduleReference)
            return false;
        // Applies to each stage, not just the named one: a single stage of another kind anywhere
        // in the graph rejects the comparison.
        if (shape.anyKind) {
            const EffectKind kind = x.entry.kind;
            if (x.hasSidechain() || !(kind == EffectKind::Denoise || kind == EffectKind::Vst3 || kind == EffectKind::Module
                                      || kind == EffectKind::VoiceChanger))
                return false;
        }
        // From here on only the parameters are left to compare, and these may differ for the named
        // effect. Its kind, latency, delay size and instances have already been found equal.
        if (x.entry.idHash == shape.effectId || x.entry.sourceEffectId == shape.effectId) {
            shape.met = true;
            continue;
        }
        if (!sameParameterBlocks(x.entry, y.entry))
            return false;
    }
    return true;
}

// Pairs the sources by identifier and keeps the running activity over the change. An old 1 with a
// new 0 gives 1; an old 0 with a new 1 stays 1. Sources the old graph did not have keep their own
// flag.
void mergeLiveFlags(SessionGraph::Impl &next, const SessionGraph::Impl &previous)
{
    for (std::size_t s = 0; s < next.spec.sources.size() && s < next.sourceLive.size(); ++s) {
        for (std::size_t t = 0; t < previous.spec.sources.size() && t < previous.sourceLive.size(); ++t) {
            if (previous.spec.sources[t].id != next.spec.sources[s].id)
                continue;
            const std::uint8_t old = previous.sourceLive[t];
            if (next.sourceLive[s] == 1 && old == 0)
                next.appliedMicMute = false; // the mute is applied afresh to the newly live paths
            if (next.sourceLive[s] != 1)
                next.sourceLive[s] = old;
            break;
        }
    }
}

// The old send ran at rest at the new send's target delay: no delay crossfade, and whatever it
// follows cannot move its delay either.
bool sendSettledAt(const SendStage &s1, const SendStage &s0)
{
    // All three old delays must equal the new target. An old send resting at 480 is settled for a
    // target of 480, but not for 960, nor while it is still crossfading towards 480.
    return s0.crossfadeRemaining == 0 && s0.currentDelay == s1.targetDelay && s0.destinationDelay == s1.targetDelay
        && s0.targetDelay == s1.targetDelay;
}

// Every send out of new channel i that continues an old send ran at rest at its new target.
bool channelSendsSettled(const SessionGraph::Impl &next, const SessionGraph::Impl &previous, std::size_t i)
{
    // Sends without a predecessor are passed over, so a channel with only new sends, or with none,
    // counts as settled.
    for (std::size_t j = 0; j < next.sends.size(); ++j) {
        if (next.sends[j].channelIndex != i)
            continue;
        const std::size_t old = findSendIndex(previous, next.spec.sends[j].id);
        if (old < previous.sends.size() && !sendSettledAt(next.sends[j], previous.sends[old]))
            return false;
    }
    return true;
}

void handOverChannels(HandoverContext &context)
{
    SessionGraph::Impl &next = context.next;
    SessionGraph::Impl &previous = context.previous;
    for (std::size_t i = 0; i < next.channels.size(); ++i) {
        const GraphChannel &entry = next.spec.channels[i];
        const std::size_t old = findChannelIndex(previous, entry.id);
        // A channel that is new, muted or fed by other sources starts afresh, because the old
        // state would belong to a different signal. An index at or past the old count means that
        // no partner was found.
        if (old >= previous.channels.size() || entry.muted || entry.sourceIds != previous.spec.channels[old].sourceIds)
            continue;
        handOverStageState(context, next.channels[i], previous.channels[old], next.channelMeters[i],
                           previous.channelMeters[old], entry.effects, channelSendsSettled(next, previous, i));
        // Swapped only when both graphs have a detector, so neither is left without one it was
        // built with.
        if (next.channels[i].voiceDetector && previous.channels[old].voiceDetector)
            std::swap(next.channels[i].voiceDetector, previous.channels[old].voiceDetector);
    }
}

// The old send that the new send j continues, or the old send count.
std::size_t matchedSend(const HandoverContext &context, std::size_t j)
{
    // Both callers depend on the rule that the old send count means no match. Channel, mix and
    // sources must be the same and nothing on the path muted on either side; gains are not
    // compared, so a level change keeps the state.
    const SessionGraph::Impl &next = context.next;
    const SessionGraph::Impl &previous = context.previous;
    const GraphSend &entry = next.spec.sends[j];
    const std::size_t old = findSendIndex(previous, entry.id);
    if (old >= previous.sends.size() || entry.disabled)
        return previous.sends.size();
    const GraphSend &oldEntry = previous.spec.sends[old];
    const SendStage &send = next.sends[j];
    const SendStage &oldSend = previous.sends[old];
    const GraphChannel &channel = next.spec.channels[send.channelIndex];
    const GraphChannel &oldChannel = previous.spec.channels[oldSend.channelIndex];
    if (oldEntry.channelId != entry.channelId || oldEntry.mixId != entry.mixId || channel.muted || oldChannel.muted
        || next.spec.mixes[send.mixIndex].muted || previous.spec.mixes[oldSend.mixIndex].muted
        || channel.sourceIds != oldChannel.sourceIds)
        return previous.sends.size();
    return old;
}

// A send into the mix runs a stage that is fading in after a restart.
bool mixRetimes(const SessionGraph::Impl &graph, std::size_t mixIndex)
{
    auto ramping = [](const StageChain &chain) {
        return std::any_of(chain.effects.begin(), chain.effects.end(),
                           [](const EffectStage &stage) { return stage.restartPending; });
    };
    for (std::size_t j = 0; j < graph.sends.size(); ++j) {
        // Looks at the send's chain and at the chain of the channel feeding it, since a stage
        // fading in at either place affects what reaches the mix.
        const SendStage &send = graph.sends[j];
        if (send.mixIndex == mixIndex && !graph.spec.sends[j].disabled
            && !graph.spec.channels[send.channelIndex].muted
            && (ramping(send) || ramping(graph.channels[send.channelIndex])))
            return true;
    }
    return false;
}

// The voice changer whose bypass switch the pinned effect runs: the last one with that identifier
// (channel chains, then send chains) whose switch is under way.
const EffectStage *pinnedChanger(const HandoverContext &context)
{
    // The result points into the new graph's chains and is valid only while their effect lists
    // stay as they are. It is used at once, before moveDepartingStages runs.
    const std::uint64_t id = context.pins.changedEffectId;
    const EffectStage *found = nullptr;
    if (id == 0)
        return found;
    auto search = [&](const StageChain &chain) {
        for (const EffectStage &stage : chain.effects) {
            const SwitchFade &fade = stage.changerSwitch;
            const bool switching = fade.inUse && (fade.active || fade.pending || fade.countdown > 0 || fade.next != fade.to);
            if (stage.entry.idHash == id && stage.entry.kind == EffectKind::VoiceChanger && switching)
                found = &stage;
        }
    };
    for (const ChannelStage &channel : context.next.channels)
        search(channel);
    for (const SendStage &send : context.next.sends)
        search(send);
    return found;
}

// The send replays the changer's switch on its delay change: from the delay of the changer's
// bypassed side to that of its active side.
void followChanger(SendStage &s1, const SendStage &s0, const EffectStage &changer)
{
    // Other delay movements are switched off first, so that only the copied fade drives the send.
    // It takes over the changer's countdown, value and step to run in time with it.
    const SwitchFade &fade = changer.changerSwitch;
    s1.holdFollow.active = false;
    s1.crossfadeRemaining = 0;
    s1.changerFollow = {true, fade.countdown, fade.value, fade.from, fade.to, fade.next,
                        fade.active || fade.pending || fade.next != fade.to, fade.step};
    const bool bypassed = !changer.audible();
    // With an old target of 960 and a new one of 0, an audible changer gives a move from 960 to 0
    // and a bypassed one from 0 to 960: the current delay belongs to the bypassed side in both
    // cases.
    s1.currentDelay = bypassed ? s1.targetDelay : s0.targetDelay;
    s1.destinationDelay = bypassed ? s0.targetDelay : s1.targetDelay;
}

// The voice changer whose settings crossfade the sends into new mix k hold their delays through:
// the one changer crossfading in the chains of those sends and their channels, when each of them
// runs the stages it ran before. Only for an unchanged graph (the sends pair up by position).
const EffectStage *mixHoldStage(const HandoverContext &context, std::size_t k)
{
    // graphUnchanged guarantees equal counts and equal identifiers by position, which is what
    // allows previous.sends[j] to be used below without a search.
    if (!context.pins.graphUnchanged)
        return nullptr;
    const SessionGraph::Impl &next = context.next;
    const SessionGraph::Impl &previous = context.previous;
    const EffectStage *found = nullptr;
    bool ambiguous = false;
    auto search = [&](const StageChain &chain) {
        for (const EffectStage &stage : chain.effects) {
            // One channel may feed the mix through several sends and is then searched more than
            // once; meeting the same stage again must not count as a second changer.
            if (stage.entry.kind != EffectKind::VoiceChanger || !stage.changerCrossfading() || found == &stage)
                continue;
            // Two different changers crossfading at once leave no single fade for the sends to
            // follow, so the mix then gets no hold.
            ambiguous = ambiguous || found != nullptr;
            found = &stage;
        }
    };
    for (std::size_t j = 0; j < next.sends.size(); ++j) {
        const SendStage &s1 = next.sends[j];
        if (s1.mixIndex != k)
            continue;
        const SendStage &s0 = previous.sends[j];
        const ChannelStage &c1 = next.channels[s1.channelIndex];
        // One chain that does not match cancels the hold for the whole mix, since its sends must
        // keep their delays together.
        if (!chainsMatch(context, c1, previous.channels[s0.channelIndex], true, false)
            || !chainsMatch(context, s1, s0, true, true))
            return nullptr;
        search(c1);
        search(s1);
    }
    return ambiguous ? nullptr : found;
}

// The send keeps the delay of the changer's old latency while its old instance plays alone and
// moves to its target in step with the changer's fade to the new instance.
void holdThroughChanger(SendStage &s1, const EffectStage &holdStage)
{
    // Runs after the old delays have been adopted. While the old instance plays alone the
    // destination stays as adopted; once the fade has begun it becomes the new target. An ordinary
    // crossfade is cancelled so that it cannot move the delay as well.
    const ChangerHold hold = holdStage.changerHold();
    s1.crossfadeRemaining = 0;
    s1.holdFollow = {true, hold.holding, hold.framesToFade, hold.overlapPosition, hold.fadePosition};
    if (!hold.holding)
        s1.destinationDelay = s1.targetDelay;
}

// Takes the old send's buffered audio when the delay is unchanged or its change has a known cause,
// then decides how the delay reaches its target. If it returns early, the send begins with its own
// new line.
void adoptDelayLine(HandoverContext &context, SendStage &s1, SendStage &s0, std::size_t j, std::size_t old,
                    const EffectStage *changer, const EffectStage *holdStage)
{
    const HandoverPins &pins = context.pins;
    const bool explained = delayChangeExplainedByRetime(context, j, old);
    const bool pinned = pins.changedPluginEffectId != 0 || pins.changedEffectId != 0;
    // A hold reads the line at old and new delays, so enough history must exist for the largest.
    // With delays of 960, 960 and 1440, a history of 2000 frames is enough and one of 1200 is not.
    const bool holds = holdStage
        && std::int64_t(s0.historyFrames) >= std::max({s0.currentDelay, s0.destinationDelay, s1.targetDelay});
    // The write index is only meaningful for a line of the same length, so a different size rules
    // out the swap whatever the reason for the change.
    if (s1.delayLine.size() != s0.delayLine.size()
        || !(s1.targetDelay == s0.targetDelay || pinned || explained || holds))
        return;
    s1.delayLine.swap(s0.delayLine);
    s1.writeIndex = s0.writeIndex;
    s1.silentOutputFrames = s0.silentOutputFrames;
    // Silence is credited for no more than the new delay: 5000 silent frames with a target of 960
    // count as 960. A negative target counts as 0.
    s1.silentInputFrames = std::min<std::uint64_t>(s0.silentInputFrames, std::uint64_t(std::max<std::int64_t>(s1.targetDelay, 0)));
    const ChannelStage &c1 = context.next.channels[s1.channelIndex];
    const ChannelStage &c0 = context.previous.channels[s0.channelIndex];
    // The full delay position is adopted only if the change is explained or the chains still
    // match; otherwise the audio in the line came through different processing.
    if (pinned || explained || holds
        || (chainsMatch(context, s1, s0, false, false) && chainsMatch(context, c1, c0, false, false))) {
        s1.historyFrames = s0.historyFrames;
        s1.currentDelay = s0.currentDelay;
        s1.destinationDelay = s0.destinationDelay;
        s1.crossfadeRemaining = s0.crossfadeRemaining;
        // At 48000 Hz a crossfade lasts 384 frames. With 100 left, 284 have been played, so the
        // way back takes 284. After the swap the destination is the new target.
        if (s0.crossfadeRemaining > 0 && s1.targetDelay == s0.currentDelay) {
            // Back to where the crossfade started: reverse it from the current position.
            std::swap(s1.currentDelay, s1.destinationDelay);
            const std::int32_t length = std::max(context.next.sampleRate / 125, 1);
            s1.crossfadeRemaining = length - s0.crossfadeRemaining;
        }
        s1.holdFollow = s0.holdFollow;
        s1.changerFollow = s0.changerFollow;
    } else {
        // Keeps the buffered audio but counts no more history than the new target needs. The delay
        // positions stay as the new graph set them.
        s1.historyFrames = std::min<std::uint64_t>(std::uint64_t(std::max<std::int64_t>(s1.targetDelay, 0)), s0.historyFrames);
    }
    // Comes after the adoption because it overwrites the delays and crossfade just copied; a hold,
    // applied next, overrides them once more.
    if (changer && s1.targetDelay != s0.targetDelay)
        followChanger(s1, s0, *changer);
    if (holds)
        holdThroughChanger(s1, *holdStage);
    // Applies only to a send resting at its target with too little history to fill it, and not
    // already following a hold or a changer.
    if (mixRetimes(context.next, s1.mixIndex) && !s1.holdFollow.active && !s1.changerFollow.active
        && s1.targetDelay > std::int64_t(s1.historyFrames) && s1.currentDelay == s1.targetDelay
        && s1.destinationDelay == s1.targetDelay) {
        // Grow the delay by crossfade as history accumulates instead of jumping.
        const std::int64_t start = s0.destinationDelay <= std::int64_t(s1.historyFrames) ? s0.destinationDelay : 0;
        // With a target of 1440 and 500 frames of history, an old destination of 480 becomes the
        // starting point; an old destination of 960 is not covered by the history, so the delay
        // starts from 0.
        s1.currentDelay = s1.destinationDelay = start;
    }
}

// Two passes are needed. The first hands over the chains of all sends; only then can the changers
// and hold stages be looked up in the new graph, and both are needed before the first delay line
// moves.
void handOverSends(HandoverContext &context)
{
    SessionGraph::Impl &next = context.next;
    SessionGraph::Impl &previous = context.previous;
    for (std::size_t j = 0; j < next.sends.size(); ++j) {
        const std::size_t old = matchedSend(context, j);
        if (old < previous.sends.size())
            handOverStageState(context, next.sends[j], previous.sends[old], next.sendMeters[j], previous.sendMeters[old],
                               next.spec.sends[j].effects, sendSettledAt(next.sends[j], previous.sends[old]));
    }
    const EffectStage *changer = pinnedChanger(context);
    std::array<const EffectStage *, kGraphMaximumMixes> holdStages{};
    for (std::size_t k = 0; k < next.mixes.size() && k < holdStages.size(); ++k)
        holdStages[k] = mixHoldStage(context, k);
    // matchedSend gives the same answer as in the first pass, because it looks at descriptions and
    // indices that the handover does not change.
    for (std::size_t j = 0; j < next.sends.size(); ++j) {
        const std::size_t old = matchedSend(context, j);
        const std::size_t k = next.sends[j].mixIndex;
        if (old < previous.sends.size())
            adoptDelayLine(context, next.sends[j], previous.sends[old], j, old, changer,
                           k < holdStages.size() ? holdStages[k] : nullptr);
    }
}

bool sourceListed(const SessionGraph::Impl &graph, std::uint64_t sourceId)
{
    for (std::size_t i = 0; i < graph.listedSourceCount; ++i) {
        if (graph.listedSourceIds[i] == sourceId)
            return true;
    }
    return false;
}

bool chainHasInfiniteTail(const StageChain &chain)
{
    return std::any_of(chain.effects.begin(), chain.effects.end(), [](const EffectStage &stage) {
        const NativeModuleInstance *module = stage.entry.moduleReference.get();
        // A stage without a module, or whose module has no processor, counts as having a finite
        // tail.
        return module && module->processor && module->processor->timing().infiniteTail;
    });
}

// Every old send into the old mix either continues into the new mix or has fallen silent.
bool mixQuiet(const HandoverContext &context, std::size_t k, std::size_t oldK)
{
    const SessionGraph::Impl &next = context.next;
    const SessionGraph::Impl &previous = context.previous;
    for (std::size_t j = 0; j < previous.sends.size(); ++j) {
        const SendStage &s0 = previous.sends[j];
        const GraphSend &entry0 = previous.spec.sends[j];
        if (s0.mixIndex != oldK || entry0.disabled)
            continue;
        const GraphChannel &channel0 = previous.spec.channels[s0.channelIndex];
        const ChannelStage &channelStage0 = previous.channels[s0.channelIndex];
        const StageMeterRecord &channelMeter0 = previous.channelMeters[s0.channelIndex];
        const std::size_t j1 = findSendIndex(next, entry0.id);
        // The delay has arrived and no crossfade is running. Both ways for a vanished send to
        // count as silent require this.
        const bool settled = s0.crossfadeRemaining == 0 && s0.destinationDelay == s0.targetDelay;
        if (j1 < next.sends.size()) {
            const SendStage &s1 = next.sends[j1];
            const GraphChannel &channel1 = next.spec.channels[s1.channelIndex];
            // The continuing send must lead to this mix from the same sources, and its channel
            // must not have been muted by the change; a channel that was muted before may stay so.
            if (!next.spec.sends[j1].disabled && s1.mixIndex == k && channel1.sourceIds == channel0.sourceIds
                && (!channel1.muted || channel0.muted))
                continue;
            return false;
        }
        // The send is gone from the new graph. Since it had sources, silence at this moment is not
        // enough: each source must still be listed in the new graph and be inactive in the old
        // one.
        if (!channel0.sourceIds.empty()) {
            bool sourcesIdle = true;
            for (std::uint64_t sourceId : channel0.sourceIds) {
                std::size_t s = 0;
                // If the identifier is missing from the old sources, the search ends at their
                // count and the source is treated as not idle.
                while (s < previous.spec.sources.size() && previous.spec.sources[s].id != sourceId)
                    ++s;
                sourcesIdle = sourcesIdle && sourceListed(next, sourceId) && s < previous.spec.sources.size()
                    && previous.sourceLive[s] == 0;
            }
            // The delayed output must have been silent for the whole delay: a target of 960 needs
            // 960 silent frames, and a target of 0 still needs one. An endless tail rules silence
            // out.
            if (settled && s0.silentOutputFrames >= std::uint64_t(std::max<std::int64_t>(s0.targetDelay, 1))
                && !chainHasInfiniteTail(s0) && !chainHasInfiniteTail(channelStage0)
                && channelMeter0.output.peakLeft <= 1e-6f && channelMeter0.output.peakRight <= 1e-6f && sourcesIdle)
                continue;
            return false;
        }
        // A vanished send from a channel without sources counts as silent only with both chains
        // empty, peaks of exactly zero, and silent input for as long as the delay.
        if (s0.effects.empty() && channelStage0.effects.empty() && channelMeter0.output.peakLeft == 0.0f
            && channelMeter0.output.peakRight == 0.0f && settled
            && s0.silentInputFrames >= std::uint64_t(std::max<std::int64_t>(s0.destinationDelay, 0)))
            continue;
        return false;
    }
    return true;
}

// One such send is enough: enabled, with gain and sources, on an audible channel, yet not live at
// present.
bool hasQuietDirectFeed(const SessionGraph::Impl &graph, std::size_t k)
{
    for (std::size_t j = 0; j < graph.sends.size(); ++j) {
        const SendStage &send = graph.sends[j];
        const GraphSend &entry = graph.spec.sends[j];
        const GraphChannel &channel = graph.spec.channels[send.channelIndex];
        if (send.mixIndex == k && !send.live && !entry.disabled && entry.gain > 0.0f && !channel.sourceIds.empty()
            && !channel.muted && channel.gain > 0.0f)
            return true;
    }
    return false;
}

// Leaves out limiterEnabled on purpose of its callers: one compares it separately, the other needs
// to see a limiter being switched on with otherwise equal settings.
bool sameLimiterSettings(const GraphMix &a, const GraphMix &b)
{
    return a.limiterCeilingDb == b.limiterCeilingDb && a.limiterReleaseMs == b.limiterReleaseMs
        && a.limiterTruePeak == b.limiterTruePeak && a.limiterLookaheadMs == b.limiterLookaheadMs;
}

// Both the old and the new mix must be unprocessed: no effects, no ducker, and no limiter that
// reports a tail. The limiter settings must agree exactly, and the new graph must list the mix in
// mixesToClear.
bool armedForDirect(const HandoverContext &context, std::size_t k, std::size_t oldK)
{
    const SessionGraph::Impl &next = context.next;
    const SessionGraph::Impl &previous = context.previous;
    const GraphMix &entry = next.spec.mixes[k];
    const GraphMix &oldEntry = previous.spec.mixes[oldK];
    const MixStage &mix = next.mixes[k];
    const MixStage &oldMix = previous.mixes[oldK];
    const bool listed = std::find(next.mixesToClear.begin(), next.mixesToClear.end(), entry.id) != next.mixesToClear.end();
    return listed && !entry.muted && !oldEntry.muted && mix.effects.empty() && oldMix.effects.empty() && !mix.ducker
        && !oldMix.ducker && !(mix.limiter && mix.limiterTail != 0) && !(oldMix.limiter && oldMix.limiterTail != 0)
        && hasQuietDirectFeed(next, k) && hasQuietDirectFeed(previous, oldK)
        && entry.limiterEnabled == oldEntry.limiterEnabled && entry.lspDynamics == oldEntry.lspDynamics
        && sameLimiterSettings(entry, oldEntry);
}

bool sameDuckSettings(const GraphMix &a, const GraphMix &b)
{
    return a.duckTriggerChannelId == b.duckTriggerChannelId && a.duckThresholdDb == b.duckThresholdDb
        && a.duckAttenuationDb == b.duckAttenuationDb && a.duckAttackMs == b.duckAttackMs
        && a.duckHoldMs == b.duckHoldMs && a.duckReleaseMs == b.duckReleaseMs
        && a.duckHysteresisDb == b.duckHysteresisDb && a.duckSidechainHPHz == b.duckSidechainHPHz
        && a.duckDetector == b.duckDetector && a.duckOnlyVoice == b.duckOnlyVoice && a.duckMode == b.duckMode
        && a.lspDynamics == b.lspDynamics;
}

void handOverMixes(HandoverContext &context)
{
    SessionGraph::Impl &next = context.next;
    SessionGraph::Impl &previous = context.previous;
    for (std::size_t k = 0; k < next.mixes.size(); ++k) {
        const GraphMix &entry = next.spec.mixes[k];
        const std::size_t oldK = findMixIndex(previous, entry.id);
        if (oldK >= previous.mixes.size())
            continue;
        MixStage &mix = next.mixes[k];
        MixStage &oldMix = previous.mixes[oldK];
        StageMeterRecord &meter = next.mixMeters[k];
        const StageMeterRecord &oldMeter = previous.mixMeters[oldK];
        // Done before the mute and silence tests, so the loudness measurement continues even for a
        // mix whose other state is not taken over. Its last reading and validity flag go with it.
        if (mix.loudness && oldMix.loudness) {
            std::swap(mix.loudness, oldMix.loudness);
            meter.loudness = oldMeter.loudness;
            meter.loudnessValid = oldMeter.loudnessValid;
        }
        if (entry.muted)
            continue;
        const bool quiet = mixQuiet(context, k, oldK);
        mix.armedForDirect = armedForDirect(context, k, oldK);
        // A mix still sounding from a send that is lost in the change keeps its fresh state,
        // unless it is armed for direct writing.
        if (!quiet && !mix.armedForDirect)
            continue;
        const GraphMix &oldEntry = previous.spec.mixes[oldK];
        handOverStageState(context, mix, oldMix, meter, oldMeter, entry.effects, true);
        if (mix.ducker && oldMix.ducker && sameDuckSettings(entry, oldEntry)) {
            // After the swap mix.ducker is the old instance with its running state, so the
            // settings of the new mix are applied to that one.
            std::swap(mix.ducker, oldMix.ducker);
            mix.ducker->configure(zolv::audio::duckSettingsOfMix(entry));
        }
        mix.samplePeakGain = oldMix.samplePeakGain;
        // The peak limiter's state fits only the same peak detection and look-ahead mode; if
        // either differs, the new limiter stays.
        if (mix.truePeak == oldMix.truePeak && mix.lookaheadOversampled == oldMix.lookaheadOversampled)
            std::swap(mix.truePeakLimiter, oldMix.truePeakLimiter);
        if (mix.limiter && oldMix.limiter && sameLimiterSettings(entry, oldEntry)) {
            // Latency and tail describe the instance and must move with it, together with the gain
            // and counter of its engagement.
            swap(mix.limiter, oldMix.limiter);
            std::swap(mix.limiterLatency, oldMix.limiterLatency);
            std::swap(mix.limiterTail, oldMix.limiterTail);
            mix.engageGain = oldMix.engageGain;
            mix.engageCounter = oldMix.engageCounter;
            // The limiter was fully disengaged and is now switched on, so the adopted counter is
            // replaced by its latency: 240 frames of latency give a counter of 240.
            if (entry.limiterEnabled && !oldEntry.limiterEnabled && oldMix.engageGain == 0.0f)
                mix.engageCounter = mix.limiterLatency;
        }
    }
}

// Shared instances that the stage handover did not take over: a plug-in forgets its history
// when the old stage ran it on its current generation; a module stage restarts with its instance.
void settleSharedInstances(SessionGraph::Impl &next, const SessionGraph::Impl &previous)
{
    // The two helpers walk the channel, send and mix chains, so an instance is found even if its
    // effect has moved to another chain.
    auto visitNew = [&](auto visit) {
        for (ChannelStage &c : next.channels)
            for (EffectStage &stage : c.effects)
                visit(stage);
        for (SendStage &s : next.sends)
            for (EffectStage &stage : s.effects)
                visit(stage);
        for (MixStage &m : next.mixes)
            for (EffectStage &stage : m.effects)
                visit(stage);
    };
    auto visitOld = [&](auto visit) {
        for (const ChannelStage &c : previous.channels)
            for (const EffectStage &stage : c.effects)
                visit(stage);
        for (const SendStage &s : previous.sends)
            for (const EffectStage &stage : s.effects)
                visit(stage);
        for (const MixStage &m : previous.mixes)
            for (const EffectStage &stage : m.effects)
                visit(stage);
    };
    visitNew([&](EffectStage &stage) {
        PreparedPluginWorker *plugin = stage.entry.pluginReference.get();
        if (plugin && !stage.pluginAdopted) {
            visitOld([&](const EffectStage &old) {
                // If the old stage ran on an earlier generation than the worker's current one, it
                // is no reason to clear the history.
                if (old.entry.pluginReference.get() == plugin && old.pluginGeneration == plugin->streamGeneration())
                    plugin->invalidateHistory();
            });
        }
        // An instance that appears in no old stage is left alone. For a shared one, a failure
        // noted by any old stage is carried to the new stage.
        const NativeModuleInstance *module = stage.entry.moduleReference.get();
        if (module && !stage.moduleAdopted) {
            bool shared = false;
            bool failed = stage.moduleFailed;
            visitOld([&](const EffectStage &old) {
                if (old.entry.moduleReference.get() == module) {
                    shared = true;
                    failed = failed || old.moduleFailed;
                }
            });
            if (shared) {
                stage.moduleFailed = failed;
                stage.reset();
            }
        }
    });
}

} // namespace

// Tells whether two graphs are alike except for the parameters of one effect, comparing everything
// by position. An identifier of 0 names no effect and gives false.
bool sameGraphShapeForEffect(const SessionGraph::Impl &next, const SessionGraph::Impl &previous,
                             std::uint64_t effectId, bool anyKind)
{
    if (effectId == 0 || next.blockCapacity != previous.blockCapacity || !sameSources(next, previous)
        || next.channels.size() != previous.channels.size() || next.sends.size() != previous.sends.size()
        || next.mixes.size() != previous.mixes.size() || next.spec.outputs.size() != previous.spec.outputs.size()
        || !sameOutputs(next.spec, previous.spec))
        return false;
    EffectShape shape{effectId, anyKind, false};
    for (std::size_t i = 0; i < next.channels.size(); ++i) {
        if (!sameChannelRouting(next.spec.channels[i], previous.spec.channels[i])
            || !chainShapeEqual(shape, next.channels[i], previous.channels[i]))
            return false;
    }
    for (std::size_t j = 0; j < next.sends.size(); ++j) {
        const SendStage &s1 = next.sends[j];
        const SendStage &s0 = previous.sends[j];
        if (!sameSendRouting(next.spec.sends[j], previous.spec.sends[j]) || !chainShapeEqual(shape, s1, s0)
            || s1.delayLine.size() != s0.delayLine.size())
            return false;
        // Delays may differ if the old line holds enough audio for each of them. Going from 960 to
        // 1200 with 1000 frames of history fails; with 1200 it passes.
        if (s1.targetDelay != s0.targetDelay
            && std::int64_t(s0.historyFrames) < std::max({s1.targetDelay, s0.currentDelay, s0.destinationDelay}))
            return false;
    }
    for (std::size_t k = 0; k < next.mixes.size(); ++k) {
        if (!sameMixLevels(next.spec.mixes[k], previous.spec.mixes[k])
            || !chainShapeEqual(shape, next.mixes[k], previous.mixes[k]))
            return false;
    }
    return shape.met;
}

// Compares sources, routing and levels but not the effects in the chains, which mixHoldStage
// checks itself. A held chain, or ducking enabled on either side, counts as a change.
bool graphUnchangedSince(const SessionGraph::Impl &next, const SessionGraph::Impl &previous)
{
    if (next.blockCapacity != previous.blockCapacity || !sameSources(next, previous)
        || next.channels.size() != previous.channels.size() || next.sends.size() != previous.sends.size()
        || next.mixes.size() != previous.mixes.size())
        return false;
    for (std::size_t i = 0; i < next.channels.size(); ++i) {
        if (!sameChannelRouting(next.spec.channels[i], previous.spec.channels[i]) || next.channels[i].hold
            || previous.channels[i].hold)
            return false;
    }
    for (std::size_t j = 0; j < next.sends.size(); ++j) {
        if (!sameSendRouting(next.spec.sends[j], previous.spec.sends[j]) || next.sends[j].hold || previous.sends[j].hold)
            return false;
    }
    for (std::size_t k = 0; k < next.mixes.size(); ++k) {
        if (!sameMixLevels(next.spec.mixes[k], previous.spec.mixes[k]) || next.mixes[k].hold || previous.mixes[k].hold
            || next.spec.mixes[k].duckEnabled || previous.spec.mixes[k].duckEnabled)
            return false;
    }
    return true;
}

// The hint names effects whose change is known; each valid entry becomes a pin that lets later
// steps keep more state. Without valid entries the handover still runs, with the general rules
// only.
void handOverGraphState(SessionGraph::Impl &next, SessionGraph::Impl &previous, const GraphHandoverHint &hint,
                        std::uint64_t previousToken)
{
    // Delays, fades and histories are counted in frames, so at another rate they would mean other
    // durations; the new graph then keeps its own initial state.
    if (next.sampleRate != previous.sampleRate)
        return;
    HandoverContext context{next, previous, {}};
    HandoverPins &pins = context.pins;
    const bool sameCapacity = next.blockCapacity == previous.blockCapacity;
    // An entry of the hint counts only for the token of the graph being replaced.
    const bool effectEntryValid = previousToken != 0 && previousToken == hint.graphKey;
    if (sameCapacity && effectEntryValid && hint.generalPass == 0)
        pins.retimedEffectId = hint.effectHash;
    // The plug-in entry carries its own graph key, so it can be valid when the other entry is not,
    // and the reverse.
    if (previousToken != 0 && previousToken == hint.pluginGraphKey
        && sameGraphShapeForEffect(next, previous, hint.pluginEffectHash, false))
        pins.changedPluginEffectId = hint.pluginEffectHash;
    if (effectEntryValid && hint.generalPass != 0 && sameGraphShapeForEffect(next, previous, hint.effectHash, true))
        pins.changedEffectId = hint.effectHash;
    // Tried last, when the shape comparison did not pin the effect: the change is then treated as
    // a retiming, provided the hint marks it as matching.
    if (pins.changedEffectId == 0 && sameCapacity && pins.retimedEffectId == 0 && hint.generalPass == 1
        && hint.matchesDenoisePass != 0 && effectEntryValid)
        pins.retimedEffectId = hint.effectHash;

    // The flags are copied before the merge, since mergeLiveFlags may clear appliedMicMute for
    // newly live sources and that must not be overwritten. graphUnchanged is determined last, from
    // the merged value.
    next.appliedMicMute = previous.appliedMicMute;
    next.halted = previous.halted;
    next.controlMute = previous.controlMute;
    mergeLiveFlags(next, previous);
    refreshLiveFlags(next);
    pins.graphUnchanged = !next.appliedMicMute && !next.halted && graphUnchangedSince(next, previous);

    // Channels come first because sends look into the chains of the channels feeding them; the
    // shared instances follow once it is known which of them the chains took over.
    handOverChannels(context);
    handOverSends(context);
    handOverMixes(context);
    settleSharedInstances(next, previous);
    // Runs for each chain of the new graph, whether or not it had a predecessor, and only after
    // the handover has finished comparing and searching the stages.
    for (ChannelStage &channel : next.channels)
        moveDepartingStages(channel);
    for (SendStage &send : next.sends)
        moveDepartingStages(send);
    for (MixStage &mix : next.mixes)
        moveDepartingStages(mix);
}

} // namespace zolv::session::graph

namespace zolv::session {

// The previous graph gives up delay lines, detectors and limiters here, so afterwards it no longer
// holds the state it was running with.
void SessionGraph::takeOver(SessionGraph &previous, const GraphHandoverHint &hint, std::uint64_t previousToken)
{
    graph::handOverGraphState(*m_impl, *previous.m_impl, hint, previousToken);
}

} // namespace zolv::session
