/*
 * Processes one block of audio on the engine side, from the inputs through the graph stage to the
 * output lanes, and then publishes meters, analyzer data and timing. Inputs and sources are
 * written into member blocks first, the graph stage works next, and the lanes or direct rings take
 * the finished blocks. The publishing steps come last because they read what the earlier ones left
 * in those members. A full meter or analysis ring costs only that record, while a failed capture,
 * graph or direct output step ends the block with false.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/atomic_counters.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/voice/voice_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::engine {

namespace {

constexpr std::uint64_t kHistogramResolutionUs = 50;
// Clamps the count itself, so it can be given the caller's unclamped frame number.
void zeroFrames(StereoBlock &block, std::uint32_t frames)
{
    std::memset(block.data(), 0, std::size_t(std::min(frames, kMaxBlockFrames)) * kStereoFrameBytes);
}

void renderExternalSource(ExternalMusic *source, StereoBlock &block, std::uint32_t frames)
{
    // A missing source must still overwrite its block, or the previous audio would be heard again.
    if (source)
        source->render(block.data(), frames);
    else
        zeroFrames(block, frames);
}

// Does not clamp, so callers pass a count already limited to the block size.
void copyFrames(StereoBlock &to, const float *from, std::uint32_t frames)
{
    std::memcpy(to.data(), from, std::size_t(frames) * kStereoFrameBytes);
}

// The largest absolute sample of each channel over the block.
std::array<float, 2> channelPeaks(const float *samples, std::uint32_t frames)
{
    std::array<float, 2> peaks{0.0f, 0.0f};
    for (std::uint32_t i = 0; i < frames; ++i) {
        peaks[0] = std::max(peaks[0], std::fabs(samples[2 * i]));
        peaks[1] = std::max(peaks[1], std::fabs(samples[2 * i + 1]));
    }
    return peaks;
}

void copyQuartet(audio::StereoMeter &to, const session::graph::LevelQuartet &from)
{
    to.peakLeft = from.peakLeft;
    to.peakRight = from.peakRight;
    to.rmsLeft = from.rmsLeft;
    to.rmsRight = from.rmsRight;
}

// The output quartet of the mix meter with this id, when the graph reported one.
void takeMixQuartet(const MeterSnapshot &snapshot, std::uint64_t mixKey, audio::StereoMeter &strip)
{
    // Bounded by the reported count and by the array size. If the mix is not listed, the strip
    // keeps what it had.
    for (std::uint64_t i = 0; i < snapshot.mixMeterCount && i < snapshot.mixMeters.size(); ++i)
        if (snapshot.mixMeters[i].id == mixKey) {
            copyQuartet(strip, snapshot.mixMeters[i].output);
            return;
        }
}

void copyCaptureLanes(const audio::VoiceChainCapture &capture, std::uint64_t &frames,
                      std::array<AnalyzerBlock::Lane, kAnalyzerLanes> &lanes)
{
    // The frame count is taken over as it is, while the samples copied are limited to the smaller
    // of the two buffers. The analyzer applies its own limit when it reads them.
    frames = capture.frameCount;
    const audio::VoiceChainCapture::Buffer *sources[kAnalyzerLanes] = {&capture.eqInput, &capture.eqOutput,
                                                                        &capture.deessBand, &capture.output};
    for (std::size_t lane = 0; lane < kAnalyzerLanes; ++lane)
        std::copy_n(sources[lane]->begin(), std::min(sources[lane]->size(), lanes[lane].size()), lanes[lane].begin());
}

} // namespace

// A session-only engine needs the graph and both plans. Otherwise the only idle case is mode 1
// without a graph.
bool WasapiAudio::Data::blockHasWork() const
{
    if (sessionOnly.load())
        return installedGraph && currentOutputPlan && currentInputPlan;
    return !(mode.load() == 1 && !installedGraph);
}

bool WasapiAudio::Data::forcedMute() const
{
    // Only bit 0 of the latch mutes: 3 does, 2 does not. An absent latch counts as not muted.
    return safetyMuteLatch && (std::atomic_ref<std::uint8_t>(*safetyMuteLatch).load() & 1) != 0;
}

bool WasapiAudio::Data::processBlock(std::uint32_t frames)
{
    // An idle block succeeds with silence. It leaves before the counters, so neither
    // processedFrames nor the analysis sequence moves.
    if (!blockHasWork()) {
        zeroFrames(monitorBlock, frames);
        zeroFrames(liveBlock, frames);
        zeroFrames(silenceBlock, frames);
        return true;
    }
    const std::int64_t start = services.clock().qpc();
    const std::uint32_t n = std::min(frames, kMaxBlockFrames); // the graph stage refuses the rest

    // Inputs. The capture lanes deliver into their own blocks; the microphone block takes the
    // microphone's lane (the last match wins). Without an input plan, in the direct device session,
    // the microphone comes from the engine's own capture endpoint.
    gatherInputs(n);
    settleOutputCommands(false);
    if (currentInputPlan || mode.load() == 1 || sessionOnly.load()) {
        // Cleared first because no lane may match the microphone's key, and old samples would then
        // stay in the block.
        zeroFrames(microphoneBlock, n);
        if (currentInputPlan)
            for (const auto &capture : currentInputPlan->captures)
                for (const auto &lane : capture->lanes)
                    if (lane->sourceKey == microphoneSourceKey)
                        copyFrames(microphoneBlock, lane->block.data(), n);
    } else if (!captureDirectBlock(n)) {
        return false;
    }
    // External sources: slot 0 into the music block, slot 1 into the system block, every attached
    // application capture into its own slot's block.
    renderExternalSource(musicSource, musicBlock, n);
    renderExternalSource(systemSource, systemBlock, n);
    for (ExternalSourceSlot &slot : externalSources)
        if (slot.source)
            slot.source->render(slot.block.data(), n);
    renderEffectSlots(n);

    if (!processGraphBlock(frames))
        return false;
    settleOutputCommands(false);

    if (currentOutputPlan) {
        // Starts false because the lanes only ever raise it; one armed lane with a source mask is
        // enough.
        bool copyOmitted = false;
        for (std::size_t i = 0; i < currentOutputPlan->lanes.size() && i < kOutputPlanEntries; ++i)
            if (!pushLane(i, n, copyOmitted))
                return false;
        additionalMonitorBlocked.exchange(0);
        localCopyOmitted.store(copyOmitted ? 1 : 0);
    } else {
        localCopyOmitted.store(0);
        if (mode.load() == 0 && !sessionOnly.load()) {
            // Both rings are written before either result is tested, so a full monitor ring does
            // not keep the live ring from its block. Without a live stream the live side counts as
            // fitting.
            const bool monitorFits = writeStereoRing(monitorFifo, monitorBlock.data(), n);
            const bool liveFits = !liveStream || writeStereoRing(liveFifo, liveBlock.data(), n);
            if (!monitorFits || !liveFits) {
                outputFailed.store(1);
                hresult.exchange(platform::host::AUDCLNT_E_BUFFER_SIZE_ERROR);
                return false;
            }
        }
    }

    writeEndpointTransport(n);
    // Must run before processedFrames is raised, since the snapshot adds this block itself. With
    // 960 frames done and 480 in the block it reports 1440, the end of the block.
    publishMeterSnapshot(n);
    // Advances even if the block is then skipped or dropped. The analyzer sees the jump in the
    // sequence and restarts its window.
    ++analysisSequence;
    publishAnalysisBlock();
    publishActiveSlotMask();
    processedFrames.fetch_add(n);

    const std::int64_t end = services.clock().qpc();
    // A clock that did not advance gives 0 rather than a huge unsigned difference.
    const std::uint64_t elapsed = end > start ? std::uint64_t(end - start) : 0;
    recordBlockTiming(n, elapsed * 1000000ull / std::uint64_t(qpcFrequency));
    return true;
}

void WasapiAudio::Data::recordBlockTiming(std::uint32_t frames, std::uint64_t elapsedUs)
{
    std::uint32_t smallest = smallestBlockFrames.load();
    // A failed exchange reloads the current minimum into smallest, so the loop ends once the value
    // is stored or another one is already as small. The maximum below works the same way.
    while (frames < smallest && !smallestBlockFrames.compare_exchange_weak(smallest, frames)) {
    }
    std::uint32_t largest = largestBlockFrames.load();
    while (frames > largest && !largestBlockFrames.compare_exchange_weak(largest, frames)) {
    }
    lastBlockFrames.store(frames);
    processBlocks.fetch_add(1);
    // Bins are 50 us wide, so 1230 us falls into bin 24. Anything beyond the range is collected in
    // the last bin.
    processHistogram[std::min<std::uint64_t>(elapsedUs / kHistogramResolutionUs, kProcessHistogramBins - 1)]
        .fetch_add(1);
    raiseTo(processWorstUs, elapsedUs);
    // The budget is the playing time of the block: 480 frames at a rate of 48000 allow 10000 us,
    // and exactly that still passes.
    if (elapsedUs > std::uint64_t(frames) * 1000000ull / kEngineSampleRate)
        processBudgetMisses.fetch_add(1);
}

// Feeds one lane of the output plan and advances its handover. False is kept for a completion that
// cannot be recorded; a write that does not succeed still returns true, so one output does not
// stop the block.
bool WasapiAudio::Data::pushLane(std::size_t index, std::uint32_t frames, bool &copyOmitted)
{
    const OutputPlanEntry &entry = currentOutputPlan->lanes[index];
    if (!entry.path)
        return true;
    OutputPath &path = *entry.path;
    const std::uint64_t mask = laneSourceMasks[index];
    const bool mainLane = entry.isMonitor != 0;

    // A changed source mask restarts the lane at this point of the ring.
    if (mask != path.laneSourceMask) {
        // A change to mask 0 is remembered but requests no restart.
        if (mask != 0)
            path.requestLaneRestart(0);
        path.laneSourceMask = mask;
    }

    const bool outputsMuted = mixSettings.outputMuted;
    // A main lane counts as armed only while the preview gain is above zero; other lanes do not
    // depend on it.
    const bool armed = path.running.load() && path.startFlag.load() && !outputsMuted
        && (!mainLane || previewGain.load() > 0.0f);
    if (armed && mask != 0)
        copyOmitted = true;

    // Silence is the default for each case below that finds no mix. It is pushed like any other
    // audio, so a muted lane still receives its frames.
    const float *source = silenceBlock.data();
    if (outputsMuted) {
        source = silenceBlock.data();
    } else if (mainLane) {
        source = monitorBlock.data();
    } else if (installedGraph) {
        const float *mix = nullptr;
        // With a source mask the tap is tried first. If it delivers nothing, the finished output
        // of the mix is used, and if that is null too the lane stays silent.
        if (mask != 0 && graphBlock->readMixTap(*installedGraph, entry.mixKey, mask, tapScratchBlock.data(), frames, true))
            mix = tapScratchBlock.data();
        else
            mix = graphBlock->mixOutputBuffer(*installedGraph, entry.mixKey);
        if (mix)
            source = mix;
    } else if (entry.mixKey == liveMixKey) {
        source = liveBlock.data();
    }

    // Read before the push, so a handover published below carries the position where this block
    // begins, not where it ends.
    const std::uint64_t positionBefore = path.lane.writePosition.load(std::memory_order_relaxed);
    const bool written = path.pushLane(source, frames, services.clock().qpc());

    // The handover countdown of a main lane.
    HandoverCommand &command = path.pendingHandover;
    if (!mainLane || command.record.id == 0)
        return true;
    // Tested before this block is subtracted, so completion comes one block after the count
    // reaches zero. With 1000 frames left and blocks of 480 it runs 520, 40, 0, and the fourth
    // block publishes.
    const bool countedDown = command.remainingFrames == 0;
    // The countdown is only valid while its audio reaches the lane, so a failed write cancels the
    // command, as does a record that no longer applies.
    if (!written || !path.commandApplies(command.record)) {
        cancelOutputCommand(path, false);
    } else if (countedDown && !path.handoverPublished) {
        // A completion that finds no free slot cannot be reported later, so the command is
        // cancelled and the engine failure is latched.
        HandoverRecord *slot = path.handoverCompletions.producerSlot();
        if (!slot) {
            cancelOutputCommand(path, true);
            latchEngineFailure(platform::host::E_OUTOFMEMORY);
            return false;
        }
        *slot = command.record;
        // The record and its position must be complete before publish makes the slot visible to
        // the reader.
        slot->position = positionBefore;
        path.handoverCompletions.publish();
        path.handoverPublished = 1;
    } else {
        // The minimum stops the unsigned counter at zero instead of letting it wrap. Once the
        // handover is published this branch runs with zero and changes nothing.
        command.remainingFrames -= std::min<std::uint64_t>(command.remainingFrames, frames);
    }
    return true;
}

bool writeStereoRing(StereoFifo<kDirectFifoFrames> &ring, const float *frames, std::uint32_t count)
{
    // The count is in stereo frames, not samples: each ring element covers two neighbouring
    // floats.
    return ring.write(reinterpret_cast<const StereoFrame *>(frames), count);
}

// Fills a slot of the meter ring in place. With no free slot the block's meters are counted as
// dropped and playback goes on.
void WasapiAudio::Data::publishMeterSnapshot(std::uint32_t frames)
{
    MeterSnapshot *snapshot = meterRing.producerSlot();
    if (!snapshot) {
        meterDrops.fetch_add(1);
        return;
    }
    recycleMeterSnapshot(*snapshot);
    snapshot->framePosition = processedFrames.load() + frames;
    snapshot->bindingKey = installedGraphKey.load();
    snapshot->appliedSequence = appliedSequence.load();
    snapshot->blockFrames = frames;
    snapshot->micMuted = mixSettings.micMuted ? 1 : 0;
    snapshot->muted = mixSettings.emergency ? 1 : forcedMute() ? 1 : 0;

    if (installedGraph) {
        // Copies the mix meters into the snapshot first, because the two strip lookups that follow
        // search them there.
        graphBlock->copyMeters(*installedGraph, *snapshot);
        takeMixQuartet(*snapshot, monitorMixKey, snapshot->monitorStrip.output);
        takeMixQuartet(*snapshot, liveMixKey, snapshot->liveStrip.output);
        snapshot->liveLatency = std::uint32_t(graphBlock->mixLatencyFrames(*installedGraph, liveMixKey));
        snapshot->monitorLatency = std::uint32_t(graphBlock->mixLatencyFrames(*installedGraph, monitorMixKey));
    } else if (voiceChain) {
        snapshot->monitorStrip = voiceChain->meters()[0];
        snapshot->liveStrip = voiceChain->meters()[1];
        snapshot->liveLatency = std::uint32_t(voiceChain->channelLatencyFrames(1));
        snapshot->monitorLatency = std::uint32_t(voiceChain->channelLatencyFrames(0));
    }

    // Effects: the effects block and the eight slot blocks summed sample by sample. A slot block
    // that holds silence throughout adds nothing (at most a zero's sign, which the magnitude drops).
    const float *written[kEffectSlotCount];
    std::size_t writtenCount = 0;
    for (std::size_t k = 0; k < effectSlotBlocks.size(); ++k)
        if (effectSlotWrittenFrames[k] != 0)
            written[writtenCount++] = effectSlotBlocks[k].data();
    std::array<float, 2> effectPeaks{0.0f, 0.0f};
    for (std::uint32_t i = 0; i < frames; ++i)
        for (int channel = 0; channel < 2; ++channel) {
            float sum = effectsBlock[2 * i + channel];
            for (std::size_t k = 0; k < writtenCount; ++k)
                sum += written[k][2 * i + channel];
            // The peak is taken from the sum, not from each slot: two slots at +0.5 and -0.5
            // cancel to 0, where separate peaks would read 0.5.
            effectPeaks[channel] = std::max(effectPeaks[channel], std::fabs(sum));
        }
    const std::array<float, 2> perSource[4] = {channelPeaks(microphoneBlock.data(), frames),
                                               channelPeaks(musicBlock.data(), frames),
                                               channelPeaks(systemBlock.data(), frames), effectPeaks};
    // Each source fills two neighbouring entries, left then right, so the system source at index 2
    // lands in 4 and 5.
    for (std::size_t source = 0; source < 4; ++source) {
        snapshot->channelPeaks[2 * source] = perSource[source][0];
        snapshot->channelPeaks[2 * source + 1] = perSource[source][1];
    }
    // Source peaks in the order microphone, music, effects, system.
    const std::size_t peakOrder[4] = {0, 1, 3, 2};
    for (std::size_t i = 0; i < 4; ++i)
        snapshot->sourcePeaks[i] = std::max(perSource[peakOrder[i]][0], perSource[peakOrder[i]][1]);
    // Relies on the strips filled above by the graph or the voice chain.
    snapshot->monitorPeak = std::max(snapshot->monitorStrip.output.peakLeft, snapshot->monitorStrip.output.peakRight);
    snapshot->livePeak = std::max(snapshot->liveStrip.output.peakLeft, snapshot->liveStrip.output.peakRight);
    snapshot->monitorStageLatency =
        std::uint32_t((monitorStage ? monitorStage->reportedLatency : 0) + graphLatencyFrames.load());
    meterRing.publish();
}

void WasapiAudio::Data::publishAnalysisBlock()
{
    AnalyzerBlock *target = nullptr;
    if (installedGraph) {
        graphAnalysisBlock.sequence = analysisSequence;
        // With a graph, only an inspected effect with frames is worth sending. Leaving here is not
        // counted as a drop.
        if (graphAnalysisBlock.inspectedEffect == 0 || graphAnalysisBlock.monitorFrames == 0)
            return;
        target = analysisRing.producerSlot();
        if (target)
            *target = graphAnalysisBlock;
    } else {
        target = analysisRing.producerSlot();
        if (target && voiceChain) {
            copyCaptureLanes(voiceChain->captures()[0], target->monitorFrames, target->monitorLanes);
            copyCaptureLanes(voiceChain->captures()[1], target->liveFrames, target->liveLanes);
            target->sequence = analysisSequence;
            target->inspectionGeneration = 0;
            target->inspectedEffect = 0;
        } else if (target) {
            // Without a voice chain the lanes keep old samples, but zero frame counts stop the
            // analyzer from reading them. The block still carries its number, so the sequence has
            // no gap.
            target->monitorFrames = target->liveFrames = 0;
            target->sequence = analysisSequence;
            target->inspectionGeneration = target->inspectedEffect = 0;
        }
    }
    if (!target) {
        analysisDrops.fetch_add(1);
        return;
    }
    // Published before the event is set, so the woken analyzer finds the block in the ring.
    analysisRing.publish();
    if (analyzerWakeEvent)
        analyzerWakeEvent->set();
}

} // namespace zolv::engine
