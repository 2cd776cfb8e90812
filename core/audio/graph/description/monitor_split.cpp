/*
 * Gives the monitor mix its own copies of the microphone channels that denoise, working directly
 * on the description. A first pass tests each original channel with the small predicates, appends
 * a variant and points the channel's monitor sends at it. A second pass then cleans the send
 * chains into the monitor, so it must see the rerouted sends. Running it again on its own result
 * adds no channel: variants are skipped by their flag, and the split channels no longer send to
 * the monitor.
 */
#include "core/audio/graph/description/monitor_split.h"

#include "core/audio/graph/description/graph_identifiers.h"
#include "core/audio/graph/graph_constants.h"
#include "core/session/graph/graph_limits.h"

#include <algorithm>
#include <vector>

namespace zolv::session::graph {

namespace {

bool carriesSource(const GraphChannel &channel, std::uint64_t sourceId)
{
    return std::find(channel.sourceIds.begin(), channel.sourceIds.end(), sourceId) != channel.sourceIds.end();
}

bool denoises(const std::vector<EffectNodeSpec> &effects)
{
    return std::any_of(effects.begin(), effects.end(), [](const EffectNodeSpec &effect) {
        return (effect.kind == EffectKind::Voice && effect.voiceChain.denoise) || effect.kind == EffectKind::Denoise;
    });
}

// Hosted plug-ins and module instances serve one effect of a graph only.
bool runsSharedInstances(const std::vector<EffectNodeSpec> &effects)
{
    return std::any_of(effects.begin(), effects.end(), [](const EffectNodeSpec &effect) {
        return effect.kind == EffectKind::Vst3 || effect.kind == EffectKind::Module || effect.pluginReference
            || effect.moduleReference;
    });
}

// Both branches keep the effect in the chain, so its length and order stay as they were; a voice
// strip goes on running its other parts, while a standalone denoiser is bypassed whole.
void switchOffDenoising(std::vector<EffectNodeSpec> &effects)
{
    for (EffectNodeSpec &effect : effects) {
        if (effect.kind == EffectKind::Voice)
            effect.voiceChain.denoise = false;
        else if (effect.kind == EffectKind::Denoise)
            effect.bypassed = true;
    }
}

bool sendsTo(const GraphSpec &description, std::uint64_t channelId, std::uint64_t mixId)
{
    return std::any_of(description.sends.begin(), description.sends.end(), [&](const GraphSend &send) {
        return send.channelId == channelId && send.mixId == mixId;
    });
}

const GraphChannel *findChannel(const GraphSpec &description, std::uint64_t id)
{
    for (const GraphChannel &channel : description.channels) {
        if (channel.id == id)
            return &channel;
    }
    return nullptr;
}

} // namespace

bool splitMonitorChannels(GraphSpec &description, Error *error)
{
    if (error)
        *error = Error::ok;
    const std::uint64_t monitorMixId = description.monitorMixId;
    const std::uint64_t microphoneId = description.monitorSourceId;
    const bool monitorExists = std::any_of(description.mixes.begin(), description.mixes.end(),
                                           [&](const GraphMix &mix) { return mix.id == monitorMixId; });
    // Without a monitor mix or a microphone there is nothing to split, which counts as success and
    // leaves the description untouched.
    if (monitorMixId == 0 || microphoneId == 0 || !monitorExists)
        return true;

    // Variants are appended: only the channels present at the start are examined.
    const std::size_t examined = description.channels.size();
    for (std::size_t index = 0; index < examined; ++index) {
        // This has to be a copy: push_back below may reallocate the channels, and a reference
        // would then dangle while the sends are still compared with channel.id.
        const GraphChannel channel = description.channels[index];
        if (channel.monitorVariant || !carriesSource(channel, microphoneId) || !denoises(channel.effects)
            || !sendsTo(description, channel.id, monitorMixId) || runsSharedInstances(channel.effects))
            continue;
        // With 31 channels one variant still fits; a second one that is needed ends here, before
        // its sends are touched, so no send names a channel that was not added.
        if (description.channels.size() >= kGraphMaximumChannels) {
            if (error)
                *error = Error::capacityExceeded;
            return false;
        }
        GraphChannel variant = channel;
        variant.id = deriveUniqueId(description, channel.id, kMonitorChannelTag);
        variant.monitorVariant = true;
        variant.mirroredChannelId = 0;
        switchOffDenoising(variant.effects);
        description.channels.push_back(std::move(variant));
        GraphChannel &added = description.channels.back();
        // Each derivation sees the description as it has grown, the variant's renamed effects too.
        for (EffectNodeSpec &effect : added.effects) {
            const std::uint64_t derived = deriveUniqueId(description, effect.idHash, kMonitorEffectTag);
            effect.idHash = derived;
        }
        // Only the sends into the monitor move. A channel sending to the monitor and to one other
        // mix ends with one send from the variant and one from itself.
        for (GraphSend &send : description.sends) {
            if (send.channelId == channel.id && send.mixId == monitorMixId)
                send.channelId = added.id;
        }
    }

    // Covers the channels that were not split as well, such as those with hosted plug-ins: their
    // own chains stay, but denoising in their monitor sends is switched off.
    for (GraphSend &send : description.sends) {
        if (send.mixId != monitorMixId)
            continue;
        const GraphChannel *channel = findChannel(description, send.channelId);
        if (channel && carriesSource(*channel, microphoneId))
            switchOffDenoising(send.effects);
    }
    return true;
}

} // namespace zolv::session::graph
