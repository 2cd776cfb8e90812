/*
 * Answers a reachability question by walking the graph description from a source through channels
 * and sends to a mix. With a stage key, the element that carries the effect decides: channels are
 * searched first, then sends, then mixes. Without one, the mix asked for has to be audible itself
 * before its sends are examined.
 */
#include "core/audio/engine/paths/route_plan.h"

#include "core/session/graph/graph_spec.h"

#include <algorithm>

namespace zolv::engine {

namespace {

bool carriesEffect(const std::vector<session::EffectNodeSpec> &effects, std::uint64_t key)
{
    // A `sourceEffectId` of zero stands for none and is kept from matching.
    return std::any_of(effects.begin(), effects.end(), [key](const session::EffectNodeSpec &effect) {
        return effect.idHash == key || (effect.sourceEffectId != 0 && effect.sourceEffectId == key);
    });
}

bool listsSource(const session::GraphChannel &channel, std::uint64_t source)
{
    return std::find(channel.sourceIds.begin(), channel.sourceIds.end(), source) != channel.sourceIds.end();
}

const session::GraphChannel *findChannel(const session::GraphSpec &spec, std::uint64_t id)
{
    for (const auto &channel : spec.channels)
        if (channel.id == id)
            return &channel;
    return nullptr;
}

// The last mix entry with this key decides.
const session::GraphMix *lastMix(const session::GraphSpec &spec, std::uint64_t id)
{
    const session::GraphMix *found = nullptr;
    for (const auto &mix : spec.mixes)
        if (mix.id == id)
            found = &mix;
    return found;
}

bool sendIntoMix(const session::GraphSpec &spec, std::uint64_t source, std::uint64_t mix)
{
    for (const auto &channel : spec.channels) {
        // Written as a negated comparison so that a NaN gain counts as silent too.
        if (!(channel.gain > 0.0f) || channel.muted || !listsSource(channel, source))
            continue;
        for (const auto &send : spec.sends)
            if (send.channelId == channel.id && send.mixId == mix && !send.disabled && send.gain > 0.0f)
                return true;
    }
    return false;
}

} // namespace

bool routePlanReaches(const session::GraphSpec &spec, std::uint64_t source, std::uint64_t mix,
                      std::uint64_t stageKey)
{
    if (source == 0)
        return false;
    if (stageKey != 0) {
        // The first channel carrying the effect settles the answer, even when it is no. Only its
        // mute and source list count here, not its gain or sends.
        for (const auto &channel : spec.channels)
            if (carriesEffect(channel.effects, stageKey))
                return !channel.muted && listsSource(channel, source);
        for (const auto &send : spec.sends) {
            if (!carriesEffect(send.effects, stageKey))
                continue;
            if (send.disabled)
                return false;
            // One muted entry with the send's mix id is enough to refuse, whereas `lastMix` lets
            // the last entry decide.
            for (const auto &target : spec.mixes)
                if (target.id == send.mixId && target.muted)
                    return false;
            const session::GraphChannel *channel = findChannel(spec, send.channelId);
            if (!channel || !(channel->gain > 0.0f))
                return false;
            return !channel->muted && listsSource(*channel, source);
        }
        // No early exit: when several mixes carry the effect, the last one is taken. Its own id
        // then replaces the `mix` argument, which plays no part once a stage key is given.
        const session::GraphMix *effectMix = nullptr;
        for (const auto &candidate : spec.mixes)
            if (carriesEffect(candidate.effects, stageKey))
                effectMix = &candidate;
        if (!effectMix || effectMix->muted)
            return false;
        return sendIntoMix(spec, source, effectMix->id);
    }
    const session::GraphMix *target = lastMix(spec, mix);
    if (!target || target->muted || !(target->gain > 0.0f))
        return false;
    return sendIntoMix(spec, source, mix);
}

} // namespace zolv::engine
