/*
 * Works out from the description alone which channels, sends and mixes are active, one byte each.
 * Activity starts at live sources, spreads between channels along sidechain keys, and then reaches
 * sends and mixes. Each step reads bytes the previous one finished, so their order matters. Gains
 * and mutes play no part.
 */
#include "core/audio/graph/description/live_mask.h"

#include "core/session/graph/graph_limits.h"

#include <algorithm>
#include <vector>

namespace zolv::session::graph {

namespace {

// Index of the first channel with the identifier, or -1.
int channelIndex(const GraphSpec &description, std::uint64_t id)
{
    for (std::size_t i = 0; i < description.channels.size(); ++i) {
        if (description.channels[i].id == id)
            return static_cast<int>(i);
    }
    return -1;
}

// An identifier that no channel has counts as inactive; the test for -1 must come before the cast
// to an unsigned index.
bool channelActive(const LiveMask &mask, const GraphSpec &description, std::uint64_t id)
{
    const int index = channelIndex(description, id);
    return index >= 0 && mask[kLiveMaskChannelOffset + static_cast<std::size_t>(index)] != 0;
}

// Whether an effect of the chain is keyed by an active channel.
bool keyedByActiveChannel(const LiveMask &mask, const GraphSpec &description,
                          const std::vector<EffectNodeSpec> &effects)
{
    return std::any_of(effects.begin(), effects.end(), [&](const EffectNodeSpec &effect) {
        // Key 0 means that the effect has no sidechain, so it is not looked up.
        return effect.sidechainKey != 0 && channelActive(mask, description, effect.sidechainKey);
    });
}

bool sourceLive(const GraphSpec &description, std::uint64_t id, const std::uint8_t *overrides)
{
    for (std::size_t i = 0; i < description.sources.size(); ++i) {
        const GraphSource &source = description.sources[i];
        if (source.id != id)
            continue;
        // An override can only switch a source on: 1 makes it live, while 0 leaves the
        // description's own flag in force. If given, the array needs one byte per source.
        return source.live || (overrides && overrides[i] == 1);
    }
    return false;
}

} // namespace

void computeGraphLiveMask(LiveMask &mask, const GraphSpec &description, const std::uint8_t *sourceOverrides)
{
    mask.fill(0);
    if (description.channels.size() > kGraphMaximumChannels || description.sources.size() > kGraphMaximumSources
        || description.sends.size() > kGraphMaximumSends || description.mixes.size() > kGraphMaximumMixes) {
        // Larger lists would not fit the mask's fixed sections, so everything counts as active and
        // no path is wrongly taken for idle.
        mask.fill(1);
        return;
    }

    const std::size_t channelCount = description.channels.size();
    for (std::size_t i = 0; i < channelCount; ++i) {
        const std::vector<std::uint64_t> &sources = description.channels[i].sourceIds;
        mask[kLiveMaskChannelOffset + i] = std::any_of(sources.begin(), sources.end(), [&](std::uint64_t id) {
            return sourceLive(description, id, sourceOverrides);
        });
    }

    // Sidechain keys carry activity from channel to channel; one pass per channel at most.
    for (std::size_t pass = 0; pass < channelCount; ++pass) {
        bool changed = false;
        for (std::size_t i = 0; i < channelCount; ++i) {
            std::uint8_t &active = mask[kLiveMaskChannelOffset + i];
            // Bytes only go from 0 to 1, so the passes settle. Two channels keyed by each other
            // with no live source both stay inactive.
            if (!active && keyedByActiveChannel(mask, description, description.channels[i].effects)) {
                active = 1;
                changed = true;
            }
        }
        if (!changed)
            break;
    }

    for (std::size_t j = 0; j < description.sends.size(); ++j) {
        const GraphSend &send = description.sends[j];
        // A send also runs without an active channel of its own if its chain listens to one, and
        // it then activates its mix.
        const bool active = channelActive(mask, description, send.channelId)
            || keyedByActiveChannel(mask, description, send.effects);
        mask[kLiveMaskSendOffset + j] = active;
        if (!active)
            continue;
        for (std::size_t k = 0; k < description.mixes.size(); ++k) {
            if (description.mixes[k].id == send.mixId)
                mask[kLiveMaskMixOffset + k] = 1;
        }
    }

    for (std::size_t k = 0; k < description.mixes.size(); ++k) {
        const GraphMix &mix = description.mixes[k];
        std::uint8_t &active = mask[kLiveMaskMixOffset + k];
        if (active)
            continue;
        // Reached only by mixes that no active send feeds. They still count as active when a
        // sidechain key or an enabled ducker listens to an active channel.
        active = keyedByActiveChannel(mask, description, mix.effects)
            || (mix.duckEnabled && channelActive(mask, description, mix.duckTriggerChannelId));
    }
}

} // namespace zolv::session::graph
