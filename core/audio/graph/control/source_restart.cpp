/*
 * Finds the channels, sends and mixes that one source reaches and clears their processing state,
 * so that the old stream leaves no tail in the new one. Both entry points share one routine; the
 * restart flag widens it to paths keyed by the source and selects the full channel reset. Marks
 * pass from channels to mixes and sends, and from sends to mixes, so the mixes can be reset only
 * at the end. resetSource drops the report that restartSource returns.
 */
#include "core/session/graph/session_graph.h"

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/control/stage_lookup.h"
#include "core/audio/graph/process/block_steps.h"

#include <algorithm>
#include <array>

// Resetting the paths one source feeds: resetSource (narrow, after a source's stream was
// replaced) and restartSource (also the paths keyed by it, reporting which mixes were reset and
// which were spared because the engine writes them directly). Engine thread between blocks.
namespace zolv::session {

namespace {

using graph::ChannelStage;
using graph::EffectStage;
using graph::StageChain;

// Indexed by position in the graph's lists, which must therefore fit the graph maximums.
struct Marks {
    std::array<bool, kGraphMaximumChannels> channels{};
    std::array<bool, kGraphMaximumSends> sends{};
    std::array<bool, kGraphMaximumMixes> mixes{};
};

// An index at or past the array's size counts as no key, and it has to be tested before the
// lookup.
bool keyedByMarkedChannel(const StageChain &chain, const Marks &marks)
{
    for (const EffectStage &stage : chain.effects) {
        if (stage.sidechainChannel < marks.channels.size() && marks.channels[stage.sidechainChannel])
            return true;
    }
    return false;
}

ResetMixes resetSourcePaths(SessionGraph::Impl &graph, std::uint64_t sourceId, bool restart, bool direct)
{
    ResetMixes result;
    graph::clearAnalysisProbe(graph.probe);
    if (restart)
        graph.duckProbe.clearBlock();

    Marks marks;
    bool anyMarked = false;
    for (std::size_t i = 0; i < graph.channels.size(); ++i) {
        const std::vector<std::uint64_t> &sources = graph.spec.channels[i].sourceIds;
        marks.channels[i] = std::find(sources.begin(), sources.end(), sourceId) != sources.end();
        anyMarked = anyMarked || marks.channels[i];
    }
    bool sourceLive = false;
    for (std::size_t s = 0; s < graph.spec.sources.size(); ++s)
        sourceLive = sourceLive || (graph.spec.sources[s].id == sourceId && graph.sourceLive[s]);
    // Whether directly fed mixes may be spared at all. Taken before the marks spread, so anyMarked
    // still means that a channel takes the source itself, not merely that one is keyed by it.
    const bool directHint = restart && direct && anyMarked && sourceLive && !graph.appliedMicMute && !graph.halted
        && graph.auditionEffectId == 0;

    if (restart) {
        // Channels keyed by a marked channel are marked too, until nothing changes.
        for (std::size_t pass = 0; pass < graph.channels.size(); ++pass) {
            // Say channel 2 has the source, 1 is keyed by 2 and 0 by 1. The first pass marks 1,
            // the second marks 0. Every pass but the last marks at least one channel, so as many
            // passes as there are channels suffice.
            bool changed = false;
            for (std::size_t i = 0; i < graph.channels.size(); ++i) {
                if (!marks.channels[i] && keyedByMarkedChannel(graph.channels[i], marks))
                    changed = marks.channels[i] = true;
            }
            if (!changed)
                break;
        }
        graph::refreshLiveFlags(graph);
    }

    for (std::size_t i = 0; i < graph.channels.size(); ++i) {
        if (!marks.channels[i])
            continue;
        ChannelStage &channel = graph.channels[i];
        if (restart) {
            graph::resetChannelProcessing(channel);
        } else {
            // The narrow reset clears the chain, the last output block and the voice detector
            // instead of calling the full channel reset.
            graph::resetChainStages(channel);
            std::fill(channel.output.begin(), channel.output.end(), 0.0f);
            if (channel.voiceDetector)
                channel.voiceDetector->reset();
        }
        graph::clearMeterLevels(graph.channelMeters[i]);
    }
    // Covers keyed stages in chains that are not marked themselves. The narrow reset needs this,
    // since it does not spread marks along keys.
    graph::forEachEffectStage(graph, [&](EffectStage &stage) {
        if (stage.sidechainChannel < graph.channels.size() && marks.channels[stage.sidechainChannel])
            stage.reset();
        return true;
    });

    for (std::size_t k = 0; k < graph.mixes.size(); ++k) {
        const GraphMix &entry = graph.spec.mixes[k];
        for (std::size_t i = 0; i < graph.channels.size(); ++i) {
            if (!marks.channels[i] || entry.duckTriggerChannelId != graph.spec.channels[i].id)
                continue;
            // The ducker is reset in both modes, but only a restart with ducking enabled marks the
            // whole mix.
            if (graph.mixes[k].ducker)
                graph.mixes[k].ducker->reset();
            marks.mixes[k] = marks.mixes[k] || (restart && entry.duckEnabled);
        }
        if (restart && keyedByMarkedChannel(graph.mixes[k], marks))
            marks.mixes[k] = true;
    }

    for (std::size_t j = 0; j < graph.sends.size(); ++j) {
        graph::SendStage &send = graph.sends[j];
        if (!marks.channels[send.channelIndex] && !(restart && keyedByMarkedChannel(send, marks)))
            continue;
        graph::resetSendProcessing(send);
        graph::clearMeterLevels(graph.sendMeters[j]);
        // The mix's own state contains what this send delivered, so it has to be reset too.
        marks.mixes[send.mixIndex] = true;
    }

    for (std::size_t k = 0; k < graph.mixes.size(); ++k) {
        if (!marks.mixes[k])
            continue;
        const GraphMix &entry = graph.spec.mixes[k];
        graph::MixStage &mix = graph.mixes[k];
        // Set before the sparing test, so a spared mix appears in both lists at the same index.
        result.reset[k] = entry.id;
        // A mix on hold or muted is reset even if it is fed directly.
        if (directHint && graph::mixDirectFed(graph, k) && !mix.hold && !mix.mute) {
            result.spared[k] = entry.id;
            continue;
        }
        graph::resetMixProcessing(mix);
        graph::clearMeterLevels(graph.mixMeters[k]);
        graph::refreshMixMeter(graph.mixMeters[k], entry, mix);
    }
    return result;
}

} // namespace

void SessionGraph::resetSource(std::uint64_t sourceId)
{
    resetSourcePaths(*m_impl, sourceId, false, false);
}

ResetMixes SessionGraph::restartSource(std::uint64_t sourceId, bool direct)
{
    return resetSourcePaths(*m_impl, sourceId, true, direct);
}

} // namespace zolv::session
