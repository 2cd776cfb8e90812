/*
 * Renders one audio block through channels, sends and mixes that share one Impl. The render call
 * clears the block's state, files the source pointers, settles halt and microphone mute, and then
 * runs channels, duck gains, sends and mixes in that order. The order matters: the duck pass reads
 * channel blocks and zeroes the mix buffers, the send pass adds into those buffers, and the mix
 * pass works on the sums. Group meters and loudness follow, since they measure finished blocks. If
 * the duck or mix pass returns false, the whole graph is reset and the call fails.
 */
#include "core/session/graph/session_graph.h"

#include "core/audio/graph/build/mix_protection.h"
#include "core/audio/graph/build/stage_chain_builder.h"
#include "core/audio/graph/graph_constants.h"
#include "core/audio/graph/process/block_levels.h"
#include "core/audio/graph/process/block_steps.h"

#include <algorithm>
#include <array>

namespace zolv::session {

namespace {

using namespace graph;

// Step 1: what describes one block is cleared; envelope rings and running state stay.
void clearBlockState(BlockContext &context)
{
    SessionGraph::Impl &graph = context.graph;
    // The probes are written only while something is inspected: a clean probe stays clean.
    if (graph.inspectedEffectId != 0 || graph.probe.effectKey != 0)
        graph.probe.clearBlock();
    graph.probe.microphoneMuted = context.microphoneMuted;
    // runDuckPass raises matched when it reaches the inspected mix, and runSendPass trusts it, so
    // a match from the last block must not survive into this one.
    if (graph.duckProbe.matched)
        graph.duckProbe.clearBlock();
    // Levels of a mix are cleared later, in runDuckPass. The values set here are what a muted mix
    // keeps for the block, because runMixPass skips it.
    for (std::size_t k = 0; k < graph.mixes.size(); ++k) {
        StageMeterRecord &meter = graph.mixMeters[k];
        const GraphMix &entry = graph.spec.mixes[k];
        meter.peakBeforeOutputStage[0] = meter.peakBeforeOutputStage[1] = 0.0f;
        meter.peakAfterOutputStage[0] = meter.peakAfterOutputStage[1] = 0.0f;
        meter.gainReductionDb = 0.0f;
        meter.blockFrames = 0;
        meter.metered = false;
        meter.limiterEnabled = entry.limiterEnabled;
        meter.truePeak = entry.limiterTruePeak;
        meter.outputStageDelay = mixLimiterLatency(graph.mixes[k]);
        meter.microphoneMuted = context.microphoneMuted;
    }
    // The old captureValid tells whether the last block left samples behind, so it is read here
    // before it is lowered below.
    if (graph.captureValid || graph.auditionMode != 0)
        std::fill(graph.captureBuffer.begin(), graph.captureBuffer.end(), 0.0f);
    graph.captureValid = false;
}

// A channel or mix before its block: not held, not muted, silent and unmetered.
void beginStageBlock(StageChain &stage, StageMeterRecord &meter, std::uint64_t frames)
{
    // heldBefore is left alone: it has to last from block to block so that runSendPass can tell a
    // new hold from a continuing one.
    stage.hold = stage.newlyHeld = stage.mute = false;
    zeroFrames(stage.output, frames);
    meter.input = {};
    meter.output = {};
}

// An unknown id gives sources.size(), so callers must compare the result with the size before they
// index with it.
std::size_t sourceIndex(const SessionGraph::Impl &graph, std::uint64_t id)
{
    const std::vector<GraphSource> &sources = graph.spec.sources;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].id == id)
            return i;
    }
    return sources.size();
}

// Step 4: the source table of the block; false for an unknown or repeated source.
bool takeInputs(SessionGraph::Impl &graph, const SourceInput *inputs, std::size_t count, bool &newlyLive)
{
    // The pointers serve one block. A source that is not supplied stays null and
    // gatherChannelInputs passes over it.
    graph.sourceSamples.fill(nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = sourceIndex(graph, inputs[i].sourceId);
        // The range test comes first because it guards the lookup after it. A filled slot means
        // the same source came twice in this call.
        if (index >= graph.spec.sources.size() || graph.sourceSamples[index])
            return false;
        graph.sourceSamples[index] = inputs[i].samples;
        // Liveness latches: a later input with live false does not lower the flag. newlyLive
        // therefore reports a change from 0 to 1, not that a live source is present.
        if (!graph.sourceLive[index] && inputs[i].live) {
            graph.sourceLive[index] = 1;
            newlyLive = true;
        }
    }
    return true;
}

bool allSourcesLive(const SessionGraph::Impl &graph, const ChannelStage &channel)
{
    // all_of is true for an empty list, so without this test the microphone mute would silence a
    // channel that has no sources.
    if (channel.sourceIndexes.empty())
        return false;
    return std::all_of(channel.sourceIndexes.begin(), channel.sourceIndexes.end(), [&](std::uint64_t index) {
        return index < graph.spec.sources.size() && graph.sourceLive[index] == 1;
    });
}

// A channel the microphone mute silences: all its sources are live.
bool silencedByMute(const BlockContext &context, const ChannelStage &channel)
{
    // A channel with mixed sources is not silenced here. With one live and one other source it
    // keeps running, and gatherChannelInputs leaves out just the live one.
    return context.microphoneMuted && channel.allSourcesLive;
}

// Step 10: sums each channel's sources (made finite and clamped to +-8) into its work buffer.
void gatherChannelInputs(BlockContext &context)
{
    SessionGraph::Impl &graph = context.graph;
    const std::uint64_t frames = context.frames;
    for (std::size_t i = 0; i < graph.channels.size(); ++i) {
        ChannelStage &channel = graph.channels[i];
        const GraphChannel &entry = graph.spec.channels[i];
        // The buffers are cleared before the skip below, because the duck pass and the group
        // meters may still read the block of a channel that is skipped.
        beginStageBlock(channel, graph.channelMeters[i], frames);
        zeroFrames(channel.sidechainTap, frames);
        // -1 stands for no voice reading, which differs from a probability of 0.
        std::fill(channel.voiceActivity.begin(), channel.voiceActivity.end(), -1.0f);
        if (entry.muted || silencedByMute(context, channel))
            continue;
        float *block = channel.output.data();
        for (std::uint64_t index : channel.sourceIndexes) {
            if (index >= graph.spec.sources.size() || !graph.sourceSamples[index])
                continue;
            if (context.microphoneMuted && graph.sourceLive[index])
                continue;
            const float *samples = graph.sourceSamples[index];
            // Blocks are interleaved stereo, hence 2 * frames samples. The limit holds for one
            // source and not for the sum: two sources at 8 add up to 16.
            for (std::uint64_t s = 0; s < 2 * frames; ++s)
                block[s] += sanitizeSample(samples[s], kSourceSampleLimit);
        }
        // The tap is taken before the channel's chain runs, so a ducker fed from it hears the
        // plain source sum. At zero gain the tap stays silent.
        if (entry.gain > 0.0f && !channel.sidechainTap.empty())
            std::copy(block, block + 2 * frames, channel.sidechainTap.begin());
        // At zero gain the detector still runs, on the silent tap. A muted channel has left the
        // loop by now, so its detector stands still and its voice values stay at -1.
        if (channel.voiceDetector && !channel.sidechainTap.empty()) {
            zolv::audio::DenoiseProcessor &detector = *channel.voiceDetector;
            detector.resetStatistics();
            for (std::uint64_t j = 0; j < frames; ++j) {
                // The detector gets local copies, so the tap keeps the gathered samples whatever
                // happens to these two variables.
                float left = channel.sidechainTap[2 * j];
                float right = channel.sidechainTap[2 * j + 1];
                detector.processFrame(left, right);
                if (!channel.voiceActivity.empty())
                    channel.voiceActivity[j] = detector.isReady() ? detector.voiceProbability() : -1.0f;
            }
        }
    }
}

// Whether the duck key counts as silent for this mix.
bool duckKeySilent(const BlockContext &context, std::size_t mixIndex, const ChannelStage *key, std::size_t keyIndex)
{
    const SessionGraph::Impl &graph = context.graph;
    const GraphMix &entry = graph.spec.mixes[mixIndex];
    // This must come before the channel lookup below, since without a key the index may lie past
    // the end.
    if (!key)
        return true;
    const GraphChannel &keyEntry = graph.spec.channels[keyIndex];
    // With lspDynamics the key needs no send into the mix. Otherwise it counts as routed only
    // through an enabled send with gain above zero from the key channel to this mix.
    bool routed = entry.lspDynamics;
    for (std::size_t j = 0; j < graph.sends.size() && !routed; ++j) {
        const GraphSend &send = graph.spec.sends[j];
        routed = graph.sends[j].channelIndex == keyIndex && graph.sends[j].mixIndex == mixIndex && !send.disabled
            && send.gain > 0.0f;
    }
    return !routed || keyEntry.muted || keyEntry.gain == 0.0f || silencedByMute(context, *key);
}

// Step 12: each mix's duck gains of the block, and the duck probe.
bool runDuckPass(BlockContext &context)
{
    SessionGraph::Impl &graph = context.graph;
    const std::uint64_t frames = context.frames;
    for (std::size_t k = 0; k < graph.mixes.size(); ++k) {
        MixStage &mix = graph.mixes[k];
        const GraphMix &entry = graph.spec.mixes[k];
        // This zeroes the mix's output, which runSendPass then adds into, so the duck pass has to
        // run first even for mixes without a ducker.
        beginStageBlock(mix, graph.mixMeters[k], frames);
        // A gain of 1 means no ducking, and it is what a mix without a ducker keeps.
        std::fill(mix.gainTrack.begin(), mix.gainTrack.begin() + std::ptrdiff_t(frames), 1.0f);
        if (!mix.ducker)
            continue;
        const std::size_t keyIndex = channelIndexOf(graph, entry.duckTriggerChannelId);
        ChannelStage *key = keyIndex < graph.channels.size() ? &graph.channels[keyIndex] : nullptr;
        const bool silent = duckKeySilent(context, k, key, keyIndex);
        // An inspect id of 0 means that no mix is inspected, so it must not match an entry.
        const bool probed = graph.duckInspectMixId != 0 && graph.duckInspectMixId == entry.id;
        DuckProbe &probe = graph.duckProbe;
        const std::uint64_t count = probed ? std::min<std::uint64_t>(frames, kProbeSamples) : 0;
        zolv::audio::DuckStage &ducker = *mix.ducker;
        ducker.beginBlock();
        if (entry.lspDynamics) {
            // This path keys on the channel's output after its chain, while the frame path below
            // uses the tap from before it. A missing key counts as silent, so key is not
            // dereferenced when null.
            const float *keyBlock = silent ? nullptr : key->output.data();
            const float *voice = silent || key->voiceActivity.empty() ? nullptr : key->voiceActivity.data();
            if (!ducker.processBlock(keyBlock, voice, silent, mix.gainTrack.data(), std::uint32_t(frames)))
                return false;
            for (std::uint64_t m = 0; m < count; ++m)
                probe.keySamples[m] = keyBlock ? evenlySpacedSample(keyBlock, frames, count, m) : 0.0f;
        } else {
            std::uint64_t nextSample = 0;
            for (std::uint64_t j = 0; j < frames; ++j) {
                float left = 0.0f;
                float right = 0.0f;
                float voice = -1.0f;
                // A silent key or an empty tap still feeds zeros to the ducker, so its state moves
                // on through each frame.
                if (!silent && !key->sidechainTap.empty()) {
                    left = key->sidechainTap[2 * j];
                    right = key->sidechainTap[2 * j + 1];
                    voice = key->voiceActivity.empty() ? -1.0f : key->voiceActivity[j];
                }
                mix.gainTrack[j] = ducker.processFrame(left, right, silent, voice);
                // Spreads the probe samples over the block: 10 frames and 4 samples take frames 0,
                // 2, 5 and 7. The count is at most the frame count, so no two samples share a
                // frame, and the first test keeps a count of 0 out of the division.
                if (nextSample < count && j == nextSample * frames / count) {
                    const std::array<float, 2> display = ducker.sidechainDisplay();
                    probe.keySamples[nextSample++] = 0.5f * (display[0] + display[1]);
                }
            }
        }
        // runSendPass looks for these ids to add the matching send's samples, so they have to be
        // set in this pass.
        if (probed) {
            probe.mixId = graph.duckInspectMixId;
            probe.channelId = graph.duckInspectChannelId;
            probe.matched = true;
            probe.sampleCount = count;
            probe.telemetry = ducker.meters();
        }
    }
    return true;
}

// Step 13: every send that carries audio is processed, delayed, ducked and added into its mix.
void runSendPass(BlockContext &context)
{
    SessionGraph::Impl &graph = context.graph;
    const std::uint64_t frames = context.frames;
    for (std::size_t j = 0; j < graph.sends.size(); ++j) {
        SendStage &send = graph.sends[j];
        const GraphSend &entry = graph.spec.sends[j];
        ChannelStage &channel = graph.channels[send.channelIndex];
        MixStage &mix = graph.mixes[send.mixIndex];
        StageMeterRecord &meter = graph.sendMeters[j];
        // Gain is not part of the test: a send at zero gain still runs its chain and delay. One
        // that does not carry gets cleared levels, and its delay line stays as it was.
        const bool carries = !entry.disabled && !graph.spec.channels[send.channelIndex].muted
            && !graph.spec.mixes[send.mixIndex].muted && !silencedByMute(context, channel);
        if (!carries) {
            meter.input = {};
            meter.output = {};
            continue;
        }
        // A held channel gives its sends nothing to process. The first held block wipes chain,
        // output and delay and marks the mix for a restart; heldBefore keeps later held blocks
        // from doing so again.
        if (channel.hold) {
            send.hold = true;
            send.newlyHeld = !send.heldBefore;
            if (send.newlyHeld) {
                resetChainStages(send);
                std::fill(send.output.begin(), send.output.end(), 0.0f);
                send.heldBefore = true;
                resetSendDelay(send);
                context.mixMarkedForReset[send.mixIndex] = true;
            }
            continue;
        }
        send.mute = channel.mute;
        // The send works on its own copy, since other sends may read the same channel block.
        std::copy(channel.output.begin(), channel.output.begin() + std::ptrdiff_t(2 * frames), send.output.begin());
        processStageChain(context, send, meter, entry.gain, &graph.channelMeters[send.channelIndex].output);
        // The hold can also come from the send's own chain. The block is then not added to the
        // mix, and the delay restarts on the first such block.
        if (send.hold) {
            if (send.newlyHeld) {
                resetSendDelay(send);
                context.mixMarkedForReset[send.mixIndex] = true;
            }
            continue;
        }
        // One muted send mutes the mix for this block; beginStageBlock cleared the flag
        // beforehand.
        mix.mute = mix.mute || send.mute;
        // Kept because the next line replaces meter.output with the levels after the delay, and
        // the silence counters below need both.
        const LevelQuartet chainOutput = meter.output;
        meter.output = delaySendIntoMix(context, send, entry.duckTarget, entry.gain == 0.0f || send.mute, mix);
        const std::uint64_t target = std::uint64_t(std::max<std::int64_t>(send.targetDelay, 0));
        // Counts exactly silent input up to the delay length, the point where the delay line holds
        // nothing but silence. With a delay of 1000 and blocks of 480 frames it goes 480, 960,
        // 1000, and any nonzero peak sets it back to 0.
        send.silentInputFrames = chainOutput.peakLeft == 0.0f && chainOutput.peakRight == 0.0f
            ? std::min(send.silentInputFrames + frames, target)
            : 0;
        // Quiet here is a threshold, not exact zero, and both sides of the delay must meet it, so
        // a tail still leaving the line keeps the count at 0.
        const bool quiet = !send.mute && chainOutput.peakLeft <= kSilentLevel && chainOutput.peakRight <= kSilentLevel
            && meter.output.peakLeft <= kSilentLevel && meter.output.peakRight <= kSilentLevel;
        send.silentOutputFrames = quiet ? send.silentOutputFrames + frames : 0;

        DuckProbe &probe = graph.duckProbe;
        if (probe.matched && probe.mixId == graph.spec.mixes[send.mixIndex].id
            && probe.channelId == graph.spec.channels[send.channelIndex].id) {
            for (std::uint64_t m = 0; m < probe.sampleCount; ++m)
                probe.sendSamples[m] = evenlySpacedSample(send.output.data(), frames, probe.sampleCount, m);
        }
    }
}

// Step 14: the mixes: exclusion rebuilds, chains, stage buffers and output stages.
bool runMixPass(BlockContext &context)
{
    SessionGraph::Impl &graph = context.graph;
    const std::uint64_t frames = context.frames;
    for (std::size_t k = 0; k < graph.mixes.size(); ++k) {
        // A nonzero mask discards the sum made by runSendPass and builds it again send by send
        // with the mask applied. This has to precede the mix chain, which takes mix.output as its
        // input.
        const std::uint64_t mask = graph.mixExclusionMask[k];
        if (mask == 0)
            continue;
        MixStage &mix = graph.mixes[k];
        zeroFrames(mix.output, frames);
        for (std::size_t j = 0; j < graph.sends.size(); ++j) {
            if (graph.sends[j].mixIndex == k)
                addSendContribution(context, j, mask, mix.output.data(), 1.0f);
        }
    }
    for (std::size_t k = 0; k < graph.mixes.size(); ++k) {
        MixStage &mix = graph.mixes[k];
        const GraphMix &entry = graph.spec.mixes[k];
        StageMeterRecord &meter = graph.mixMeters[k];
        // A muted mix skips its chain and output stage, so mixOutput keeps the zeros that render
        // wrote.
        if (entry.muted)
            continue;
        const bool marked = context.mixMarkedForReset[k];
        if (marked) // a send restarted: the mix's running state restarts too, its block stays
            restartMix(mix);
        processStageChain(context, mix, meter, entry.gain);
        // Protection restarts on the first held block and not on the following ones.
        if (mix.hold) {
            mix.stageBufferStale = true;
            if (mix.newlyHeld)
                restartMixProtection(mix);
            continue;
        }
        // restartMix has just zeroed mixOutput, and it is not refilled in this block, hence the
        // stale mark.
        if (marked) {
            mix.stageBufferStale = true;
        } else {
            mix.stageBufferStale = mix.mute;
            if (frames > 0 && entry.gain > 0.0f && !mix.mute)
                std::copy(mix.output.begin(), mix.output.begin() + std::ptrdiff_t(2 * frames), mix.mixOutput.begin());
            // A mix muted for the block is still metered. The peaks are those after the chain,
            // before the output stage has touched anything.
            if (frames > 0 && entry.gain > 0.0f) {
                meter.metered = true;
                meter.blockFrames = static_cast<std::uint32_t>(frames);
                meter.peakBeforeOutputStage[0] = meter.output.peakLeft;
                meter.peakBeforeOutputStage[1] = meter.output.peakRight;
            }
        }
        if (!runOutputStage(context, k))
            return false;
    }
    return true;
}

// Step 15: a mirrored stage's meter shows itself together with its copies.
template <typename Stage>
void meterGroups(BlockContext &context, const std::vector<MeterGroup> &groups, std::vector<Stage> &stages,
                 std::vector<StageMeterRecord> &meters)
{
    SessionGraph::Impl &graph = context.graph;
    const std::uint64_t frames = context.frames;
    for (const MeterGroup &group : groups) {
        // The sum is built in scratch memory so that the leader's own block stays unchanged. Only
        // the leader's meter is overwritten: a leader and two copies all at 0.25 in phase show
        // 0.75.
        float *sum = graph.groupScratch.data();
        const std::vector<float> &leader = stages[group.leader].output;
        std::copy(leader.begin(), leader.begin() + std::ptrdiff_t(2 * frames), sum);
        for (std::uint64_t member : group.members) {
            const std::vector<float> &copy = stages[member].output;
            for (std::uint64_t i = 0; i < 2 * frames; ++i)
                sum[i] += copy[i];
        }
        meters[group.leader].output = measureLevels(sum, frames);
    }
}

// Step 16: each mix's loudness meter hears the mix's block.
void meterLoudness(BlockContext &context)
{
    SessionGraph::Impl &graph = context.graph;
    for (std::size_t k = 0; k < graph.mixes.size(); ++k) {
        MixStage &mix = graph.mixes[k];
        StageMeterRecord &meter = graph.mixMeters[k];
        // A mix without a loudness meter and a failed addFrames both end as not valid, and the
        // defaults then replace any older values.
        meter.loudnessValid = mix.loudness && mix.loudness->addFrames(mix.output.data(), context.frames);
        if (meter.loudnessValid)
            mix.loudness->readValues(meter.loudness);
        else
            writeDefaultLoudness(meter);
    }
}

void clearAllLevels(SessionGraph::Impl &graph)
{
    for (auto *meters : {&graph.channelMeters, &graph.sendMeters, &graph.mixMeters}) {
        for (StageMeterRecord &meter : *meters) {
            meter.input = {};
            meter.output = {};
        }
    }
}

} // namespace

// Returns false for refused arguments or a failing duck or mix pass, and the graph has then been
// reset. A null inputs pointer is accepted only with a count of 0.
bool SessionGraph::render(const SourceInput *inputs, std::size_t inputCount, std::uint64_t frames,
                          std::uint32_t flags, graph::AnalysisTap *tap)
{
    Impl &graph = *m_impl;
    BlockContext context{graph, frames, flags, tap};
    context.microphoneMuted = (flags & kRenderMicrophoneMuted) != 0;
    clearBlockState(context);

    // More inputs than sources would have to include an unknown or repeated one, so they are
    // refused at once.
    if (frames > graph.blockCapacity || inputCount > graph.spec.sources.size() || (!inputs && inputCount > 0)) {
        resetAfterFailure(graph);
        return false;
    }
    // Every return path from here on that skips the mix pass, and every mix that pass skips,
    // leaves silence in mixOutput.
    for (MixStage &mix : graph.mixes)
        zeroFrames(mix.mixOutput, frames);
    for (MixStage &mix : graph.mixes)
        mix.stageBufferStale = false;
    bool newlyLive = false;
    if (!takeInputs(graph, inputs, inputCount, newlyLive)) {
        resetAfterFailure(graph);
        return false;
    }
    // This depends on the live flags that takeInputs has just updated, and silencedByMute relies
    // on it for the rest of the block.
    for (ChannelStage &channel : graph.channels)
        channel.allSourcesLive = allSourcesLive(graph, channel);
    if (newlyLive)
        refreshLiveFlags(graph);
    if (context.microphoneMuted || (flags & kRenderHaltMetering)) {
        graph.auditionEffectId = 0;
        graph.auditionMode = 0;
    }

    if (flags & kRenderHaltMetering) {
        // The reset is done once on entering the halt. Recording the mute state here keeps
        // applyMicMute from resetting an already cleared graph when rendering resumes with the
        // same mute.
        if (!graph.halted)
            resetGraph(graph);
        graph.halted = true;
        graph.appliedMicMute = context.microphoneMuted;
        clearAllLevels(graph);
        meterLoudness(context);
        return true;
    }

    // Forces applyMicMute to run again if the mute is on, so stages that just became live are
    // cleared too. With the mute off both values are false and nothing happens.
    if (newlyLive)
        graph.appliedMicMute = false;
    if (context.microphoneMuted != graph.appliedMicMute)
        applyMicMute(graph, context.microphoneMuted, false);
    graph.halted = false;

    gatherChannelInputs(context);
    for (std::size_t i = 0; i < graph.channels.size(); ++i) {
        ChannelStage &channel = graph.channels[i];
        // Skipped channels keep the zeroed block and cleared levels from gatherChannelInputs.
        if (!graph.spec.channels[i].muted && !silencedByMute(context, channel))
            processStageChain(context, channel, graph.channelMeters[i], graph.spec.channels[i].gain);
    }
    if (!runDuckPass(context)) {
        resetAfterFailure(graph);
        return false;
    }
    runSendPass(context);
    if (!runMixPass(context)) {
        resetAfterFailure(graph);
        return false;
    }
    meterGroups(context, graph.channelGroups, graph.channels, graph.channelMeters);
    meterGroups(context, graph.sendGroups, graph.sends, graph.sendMeters);
    meterLoudness(context);
    // If the inspected effect was not met in this block, the envelope rings are emptied so that
    // old envelopes do not linger.
    if (!context.inspectedMet) {
        graph.probe.inputRing.clear();
        graph.probe.outputRing.clear();
    }
    return true;
}

// Clears processing state but leaves the halt flag, the applied mute and the live flags of sources
// as they are.
void SessionGraph::reset()
{
    resetGraph(*m_impl);
}

} // namespace zolv::session
