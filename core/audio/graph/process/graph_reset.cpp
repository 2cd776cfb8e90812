/*
 * Returns the graph or single stages to a silent start, and applies the microphone mute. The
 * resets are layered: small ones restart a delay or a mix's protection, larger ones add chains and
 * buffers, and resetGraph runs them over the whole graph. What a layer leaves out matters, because
 * callers in the middle of a block rely on it. The mute uses the same resets but limits them to
 * stages whose live flag is set, after computing those flags anew.
 */
#include "core/audio/graph/process/block_steps.h"

#include "core/audio/graph/build/mix_protection.h"
#include "core/audio/graph/description/live_mask.h"
#include "core/audio/graph/process/block_levels.h"

#include <algorithm>

namespace zolv::session::graph {

void clearMeterLevels(StageMeterRecord &meter)
{
    meter.input = {};
    meter.output = {};
}

// metered and microphoneMuted are not touched here, unlike in the per-block clearing done by
// render.
void refreshMixMeter(StageMeterRecord &meter, const GraphMix &entry, const MixStage &mix)
{
    meter.peakBeforeOutputStage[0] = meter.peakBeforeOutputStage[1] = 0.0f;
    meter.peakAfterOutputStage[0] = meter.peakAfterOutputStage[1] = 0.0f;
    meter.gainReductionDb = 0.0f;
    meter.blockFrames = 0;
    meter.limiterEnabled = entry.limiterEnabled;
    meter.truePeak = entry.limiterTruePeak;
    meter.outputStageDelay = mixLimiterLatency(mix);
}

void resetChannelProcessing(ChannelStage &channel)
{
    resetChainStages(channel);
    std::fill(channel.output.begin(), channel.output.end(), 0.0f);
    std::fill(channel.sidechainTap.begin(), channel.sidechainTap.end(), 0.0f);
    std::fill(channel.voiceActivity.begin(), channel.voiceActivity.end(), -1.0f);
    if (channel.voiceDetector)
        channel.voiceDetector->reset();
}

void resetSendDelay(SendStage &send)
{
    std::fill(send.delayLine.begin(), send.delayLine.end(), 0.0f);
    send.writeIndex = 0;
    send.historyFrames = 0;
    send.crossfadeRemaining = 0;
    // The delay jumps straight to its target without a crossfade, as the line now holds nothing
    // but zeros.
    send.currentDelay = send.destinationDelay = send.targetDelay;
    // A zeroed line counts as fully drained, so the counter starts at its cap: 480 for a target of
    // 480, and 0 for a negative target.
    send.silentInputFrames = static_cast<std::uint64_t>(std::max<std::int64_t>(send.targetDelay, 0));
    send.holdFollow = {};
    send.changerFollow = {};
}

void resetSendProcessing(SendStage &send)
{
    resetChainStages(send);
    std::fill(send.output.begin(), send.output.end(), 0.0f);
    resetSendDelay(send);
}

// Also wipes mixOutput, so a block must be copied there after this call and not before.
void restartMixProtection(MixStage &mix)
{
    if (mix.limiter)
        zolv_lsp_reset(mix.limiter.run());
    if (mix.truePeakLimiter)
        zolv::audio::enableTruePeakLimiter(*mix.truePeakLimiter, mix.lookaheadOversampled);
    mix.samplePeakGain = 1.0f;
    std::fill(mix.mixOutput.begin(), mix.mixOutput.end(), 0.0f);
}

// Leaves mix.output alone, because runMixPass calls this when the sends have already been added
// for the block.
void restartMix(MixStage &mix)
{
    resetChainStages(mix);
    restartMixProtection(mix);
    if (mix.ducker)
        mix.ducker->reset();
}

// Unlike restartMix, this also discards the summed block.
void resetMixProcessing(MixStage &mix)
{
    restartMix(mix);
    std::fill(mix.output.begin(), mix.output.end(), 0.0f);
}

void writeDefaultLoudness(StageMeterRecord &meter)
{
    meter.loudness = zolv::audio::LoudnessValues();
    meter.loudnessValid = false;
}

void resetGraph(SessionGraph::Impl &graph)
{
    graph.probe.clearBlock();
    graph.probe.inputRing.clear();
    graph.probe.outputRing.clear();
    graph.duckProbe.clearBlock();
    for (std::size_t k = 0; k < graph.mixes.size(); ++k)
        refreshMixMeter(graph.mixMeters[k], graph.spec.mixes[k], graph.mixes[k]);
    std::fill(graph.captureBuffer.begin(), graph.captureBuffer.end(), 0.0f);
    graph.captureValid = false;
    for (ChannelStage &channel : graph.channels)
        resetChannelProcessing(channel);
    for (SendStage &send : graph.sends) {
        resetSendProcessing(send);
        // Cleared here and not in resetSendProcessing, so a microphone mute does not restart this
        // count.
        send.silentOutputFrames = 0;
    }
    for (std::size_t k = 0; k < graph.mixes.size(); ++k) {
        MixStage &mix = graph.mixes[k];
        resetMixProcessing(mix);
        // Loudness history is dropped only by a full graph reset; muting the microphone keeps it.
        if (mix.loudness)
            mix.loudness->reset();
        writeDefaultLoudness(graph.mixMeters[k]);
    }
}

void resetAfterFailure(SessionGraph::Impl &graph)
{
    resetGraph(graph);
    // resetGraph does not clear the input and output levels, so a failed block would otherwise go
    // on showing old ones.
    for (auto *meters : {&graph.channelMeters, &graph.sendMeters, &graph.mixMeters}) {
        for (StageMeterRecord &meter : *meters)
            clearMeterLevels(meter);
    }
}

void refreshLiveFlags(SessionGraph::Impl &graph)
{
    // One flat mask holds channels, sends and mixes in separate ranges, each found by its offset.
    // It has to be computed again whenever a source's live flag changes.
    LiveMask mask;
    computeGraphLiveMask(mask, graph.spec, graph.sourceLive.data());
    for (std::size_t i = 0; i < graph.channels.size(); ++i)
        graph.channels[i].live = mask[kLiveMaskChannelOffset + i];
    for (std::size_t j = 0; j < graph.sends.size(); ++j)
        graph.sends[j].live = mask[kLiveMaskSendOffset + j];
    for (std::size_t k = 0; k < graph.mixes.size(); ++k)
        graph.mixes[k].live = mask[kLiveMaskMixOffset + k];
}

// True when a mix has an audible send that is not live and has no effects, ducker or limiter tail
// whose state could still carry microphone sound.
bool mixDirectFed(const SessionGraph::Impl &graph, std::size_t mixIndex)
{
    const GraphMix &entry = graph.spec.mixes[mixIndex];
    const MixStage &mix = graph.mixes[mixIndex];
    if (entry.muted || !mix.effects.empty() || mix.ducker || (mix.limiter && mix.limiterTail != 0))
        return false;
    for (std::size_t j = 0; j < graph.sends.size(); ++j) {
        const SendStage &send = graph.sends[j];
        const GraphSend &sendEntry = graph.spec.sends[j];
        const GraphChannel &channel = graph.spec.channels[send.channelIndex];
        if (send.mixIndex == mixIndex && !send.live && !channel.sourceIds.empty() && !channel.muted
            && channel.gain > 0.0f && !sendEntry.disabled && sendEntry.gain > 0.0f)
            return true;
    }
    return false;
}

void applyMicMute(SessionGraph::Impl &graph, bool muted, bool fromControl)
{
    refreshLiveFlags(graph);
    if (muted) {
        graph.auditionEffectId = 0;
        graph.auditionMode = 0;
        // Resets run when the mute is new, or when a call not from control follows one from
        // control, since that one may have spared some mixes. Unmuting resets nothing and just
        // records the state.
        if (!graph.appliedMicMute || (!fromControl && graph.controlMute)) {
            graph.probe.clearBlock();
            graph.probe.inputRing.clear();
            graph.probe.outputRing.clear();
            graph.duckProbe.clearBlock();
            for (ChannelStage &channel : graph.channels) {
                if (channel.live)
                    resetChannelProcessing(channel);
            }
            for (SendStage &send : graph.sends) {
                if (send.live)
                    resetSendProcessing(send);
            }
            for (std::size_t k = 0; k < graph.mixes.size(); ++k) {
                // A control call spares a directly fed mix, so the sound of its other sources is
                // not cut off. Any other call resets each live mix.
                if (graph.mixes[k].live && !(fromControl && mixDirectFed(graph, k)))
                    resetMixProcessing(graph.mixes[k]);
            }
        }
    }
    graph.appliedMicMute = muted;
    graph.controlMute = fromControl;
}

} // namespace zolv::session::graph
