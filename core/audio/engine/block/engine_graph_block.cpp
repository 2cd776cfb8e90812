/*
 * Turns one block of captured and effect audio into the monitor and live blocks, through the
 * session graph when one is installed and straight through the voice chain otherwise.
 * processGraphBlock drives it: it picks the monitor mix, works out which captured sources each
 * output lane may carry, queues the source blocks and renders them, then applies crossfade,
 * audition ramp, comparison, monitor limiter and volume. These steps rewrite the shared
 * monitorBlock in place, so their order decides what is heard. Ramp gains and crossfade progress
 * stay in Data and carry over from block to block.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/paths/route_plan.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/graph_spec.h"

#include <algorithm>
#include <cstring>

namespace zolv::engine {

namespace {

constexpr std::uint64_t kCrossfadeFrames = 240;
// Both steps are per frame: a full audition fade takes 384 frames, a full volume swing 240.
constexpr float kAuditionRampStep = 1.0f / 384.0f;
constexpr float kMonitorVolumeStep = 1.0f / 240.0f;

// The monitor crossfade's weight of the new mix at `progress` frames into it.
float crossfadeWeight(std::uint64_t progress)
{
    // 60 frames in, the weight is 0.25; from 240 on it stays at 1.
    return float(std::min(progress, kCrossfadeFrames)) / float(kCrossfadeFrames);
}

// Copies `frames` frames of `from`, or silence when there is none.
void copyOrZero(StereoBlock &to, const float *from, std::uint32_t frames)
{
    if (from)
        std::memcpy(to.data(), from, std::size_t(frames) * kStereoFrameBytes);
    else
        clearFrames(to, frames);
}

bool isGraphSource(const session::GraphSpec &spec, std::uint64_t key)
{
    return std::any_of(spec.sources.begin(), spec.sources.end(),
                       [key](const session::GraphSource &source) { return source.id == key; });
}

// An unknown key gives the number of sources, so the result must be compared with the size before
// it is used as an index.
std::size_t sourceIndex(const session::GraphSpec &spec, std::uint64_t key)
{
    for (std::size_t i = 0; i < spec.sources.size(); ++i)
        if (spec.sources[i].id == key)
            return i;
    return spec.sources.size();
}

std::size_t mixIndex(const session::GraphSpec &spec, std::uint64_t key)
{
    for (std::size_t i = 0; i < spec.mixes.size(); ++i)
        if (spec.mixes[i].id == key)
            return i;
    return spec.mixes.size();
}

} // namespace

// Adds one source block to the list the graph renders from. The list keeps the pointer, not the
// samples, so `block` must stay valid until the render has returned. When a key comes twice the
// first block wins, which makes the call order in processGraphBlock an order of priority. A graph
// must be installed.
void WasapiAudio::Data::queueCalibrationBlock(BlockSourceList &list, std::uint64_t key, const float *block,
                                              std::uint32_t frames, bool calibrate)
{
    if (key == 0 || list.count >= list.entries.size())
        return;
    for (std::size_t i = 0; i < list.count; ++i)
        if (list.entries[i].key == key)
            return;
    if (!isGraphSource(graphBlock->spec(*installedGraph), key))
        return;
    if (calibrate && frames <= kMaxBlockFrames && block && key == calibrationSourceKey.load()) {
        // While muted, calibration gets no samples and its source is released, yet the block still
        // joins the render list below.
        if (mixSettings.micMuted || mixSettings.emergency || forcedMute() || !voiceChain) {
            releaseCalibrationSource(key);
        } else if (CalibrationBlock *slot = calibrationQueue.producerSlot()) {
            slot->sessionId = calibrationSessionId.load();
            slot->frames = frames;
            std::memcpy(slot->samples.data(), block, std::size_t(frames) * kStereoFrameBytes);
            // The slot is reused and may hold an older, longer block: with 256 frames, everything
            // from sample 512 on is zeroed.
            std::fill(slot->samples.begin() + std::ptrdiff_t(frames) * 2, slot->samples.end(), 0.0f);
            calibrationQueue.publish();
        } else {
            // With no slot to write to, calibration loses this block rather than making the audio
            // wait, and the changed generation records it.
            calibrationGeneration.fetch_add(1);
        }
    }
    list.entries[list.count++] = GraphBlockSource{key, block, std::uint8_t(calibrate ? 1 : 0)};
}

// Bit i of the result stands for spec.sources[i]. A source at index 64 or above has no bit and
// cannot become a candidate.
std::uint64_t WasapiAudio::Data::copyCandidates(const session::GraphSpec &spec, std::u16string_view endpointId) const
{
    // A captured source is kept out of a lane unless its capture knows that the lane's endpoint
    // does not already play the captured sound itself.
    std::uint64_t candidates = 0;
    const auto consider = [&](const ExternalMusic *source, std::uint64_t key) {
        if (!source || source->capture().routesToEndpoint(endpointId))
            return;
        const std::size_t index = sourceIndex(spec, key);
        if (index < 64)
            candidates |= std::uint64_t(1) << index;
    };
    consider(musicSource, musicSourceKey.load(std::memory_order_relaxed));
    consider(systemSource, systemSourceKey.load(std::memory_order_relaxed));
    for (const ExternalSourceSlot &slot : externalSources)
        consider(slot.source, slot.sourceKey);
    return candidates;
}

// Works out which captured sources each lane and mix carries in this block. It has to run before
// the render, because it also hands the mix masks to the graph. All results are cleared first, so
// without a graph, without an output plan, or with bit 0 of copyPolicy set, no lane carries a
// captured source.
void WasapiAudio::Data::resolveSourceAttachments(std::uint64_t selectedMixKey)
{
    laneSourceMasks.fill(0);
    monitorTapMask = 0;
    monitorSourceMask = 0;
    auditionReach = 0;
    mixSourceMasks.fill(0);
    if (!installedGraph)
        return;
    const session::GraphSpec &spec = graphBlock->spec(*installedGraph);
    // `computed` holds the mask a mix got from its lanes; `conflicted` marks mixes for which one
    // shared mask would be wrong for some lane.
    std::array<std::uint64_t, session::kGraphMaximumMixes> computed{};
    std::array<bool, session::kGraphMaximumMixes> used{};
    std::array<bool, session::kGraphMaximumMixes> conflicted{};
    const bool silenced = mixSettings.micMuted || mixSettings.emergency || forcedMute();
    if (currentOutputPlan && (copyPolicy.load() & 1) == 0) {
        for (std::size_t i = 0; i < currentOutputPlan->lanes.size() && i < kOutputPlanEntries; ++i) {
            const OutputPlanEntry &entry = currentOutputPlan->lanes[i];
            const std::uint64_t mix = entry.isMonitor ? selectedMixKey : entry.mixKey;
            const std::size_t m = mixIndex(spec, mix);
            if (m >= spec.mixes.size() || m >= computed.size() || !entry.path)
                continue;
            if (!entry.isMonitor && !entry.additionalMonitor) {
                // This lane keeps mask 0, so its mix must not get a mask either, even when a
                // monitor lane plays the same mix.
                conflicted[m] = true;
                continue;
            }
            const std::uint64_t candidates = copyCandidates(spec, entry.path->endpointId);
            std::uint64_t lane = graphBlock->routedSourceMask(*installedGraph, mix, candidates);
            laneSourceMasks[i] = lane;
            if (entry.isMonitor) {
                // The two masks start out equal. An audition widens just monitorTapMask, while
                // monitorSourceMask keeps the plainly routed sources that the tap is later read
                // with.
                monitorTapMask = monitorSourceMask = lane;
                if (auditionCurrentKey != 0 && !silenced) {
                    std::uint64_t reach = 0;
                    // sourceIndex answers the source count for an unknown key, so a candidate bit
                    // can lie past the last source; the size check keeps the index valid.
                    for (std::size_t bit = 0; bit < 64; ++bit)
                        if ((candidates >> bit & 1) && bit < spec.sources.size()
                            && routePlanReaches(spec, spec.sources[bit].id, mix, auditionCurrentKey))
                            reach |= std::uint64_t(1) << bit;
                    auditionReach = reach != 0;
                    // A lane of 0b001 with a reach of 0b110 becomes 0b111. If no candidate reaches
                    // the auditioned key, the lane carries none at all.
                    lane = reach != 0 ? lane | reach : 0;
                    monitorTapMask = laneSourceMasks[i] = lane;
                }
            }
            // Two lanes on one mix with masks 0b01 and 0b11 cannot share a mix mask. The mix then
            // falls back to 0, while each lane keeps its own mask.
            if (used[m] && computed[m] != lane)
                conflicted[m] = true;
            used[m] = true;
            computed[m] = lane;
        }
    }
    for (std::size_t m = 0; m < spec.mixes.size() && m < mixSourceMasks.size(); ++m) {
        const std::uint64_t key = spec.mixes[m].id;
        const bool output = std::any_of(spec.outputs.begin(), spec.outputs.end(),
                                        [key](const session::GraphOutput &o) { return o.mixId == key; });
        const bool transportSlot =
            transport && std::find(slotMixKeys.begin(), slotMixKeys.end(), key) != slotMixKeys.end();
        // The mask acts on the mix as a whole, so a mix that is also live, sent to an output or
        // held by a transport slot gets 0.
        mixSourceMasks[m] = (key == liveMixKey || output || transportSlot || conflicted[m]) ? 0 : computed[m];
    }
    // Called even when all masks are 0, so that those of an earlier block do not linger.
    graphBlock->applyMixSourceMasks(*installedGraph, mixSourceMasks.data(),
                                    std::min(spec.mixes.size(), mixSourceMasks.size()));
}

// Returns false on a bad frame count, a missing voice chain, a failed render or limiter, or a
// failure already held in hresult. The audio blocks then stay as that step left them, without mute
// or volume applied.
bool WasapiAudio::Data::processGraphBlock(std::uint32_t frames)
{
    if (frames < 1 || frames > kMaxBlockFrames || !voiceChain) {
        latchEngineFailure(platform::host::E_INVALIDARG);
        return false;
    }
    const std::uint32_t n = frames;
    const bool micMuted = mixSettings.micMuted;
    const bool emergency = mixSettings.emergency;
    const bool forced = forcedMute();

    // The monitor mix: the live mix for a live preview, else the last main lane's mix.
    std::uint64_t selected = monitorMixKey;
    if (mixSettings.previewLive) {
        selected = liveMixKey;
    } else if (currentOutputPlan) {
        for (const auto &entry : currentOutputPlan->lanes)
            if (entry.isMonitor)
                selected = entry.mixKey;
    }
    resolveSourceAttachments(selected);
    // Another set of tapped sources is another signal, so the stage's history and a crossfade
    // begun on the old one are dropped.
    if (monitorTapMask != monitorTapMaskSeen) {
        if (monitorStage)
            monitorStage->fullReset();
        crossfadeOldMixKey = crossfadeExpectedMixKey = 0;
        monitorTapMaskSeen = monitorTapMask;
    }
    // A tapped monitor is not the mix the comparison measures.
    if (monitorTapMask != 0 && runningComparison)
        publishComparisonReport(true);

    std::int32_t latency = 0;
    std::uint64_t stageKey = selected;
    const session::GraphMix *stageEntry = nullptr;
    std::uint64_t crossfadedFrom = 0; // the old mix this block crossfaded from, 0 when none
    std::uint64_t crossfadeStart = 0;
    if (!installedGraph) {
        audio::VoiceChainInputs inputs;
        inputs.mic = microphoneBlock.data();
        inputs.music = musicBlock.data();
        inputs.system = systemBlock.data();
        inputs.busEffects = {voiceChainBlockA.data(), voiceChainBlockB.data(), nullptr, nullptr};
        voiceChain->process(inputs, monitorBlock.data(), liveBlock.data(), silenceBlock.data(),
                            tapScratchBlock.data(), n);
        latency = voiceChain->channelLatencyFrames(mixSettings.previewLive ? 1 : 0);
    } else {
        session::SessionGraph &graph = *installedGraph;
        const session::GraphSpec &spec = graphBlock->spec(graph);
        if (micMuted || emergency || forced) {
            // A mute ends an audition at once, without the ramp: current and requested keys become
            // equal and the gain returns to 1.
            auditionCurrentKey = auditionRequestedKey = 0;
            auditionCurrentMode = auditionRequestedMode = 0;
            auditionRampGain = 1.0f;
        }
        BlockSourceList sources;
        queueCalibrationBlock(sources, microphoneSourceKey, microphoneBlock.data(), n, true);
        queueCalibrationBlock(sources, musicSourceKey, musicBlock.data(), n, false);
        queueCalibrationBlock(sources, effectsSourceKey, effectsBlock.data(), n, false);
        if (currentInputPlan)
            for (const auto &capture : currentInputPlan->captures)
                for (const auto &lane : capture->lanes)
                    if (lane->sourceKey != microphoneSourceKey)
                        queueCalibrationBlock(sources, lane->sourceKey, lane->block.data(), n, true);
        queueCalibrationBlock(sources, systemSourceKey, systemBlock.data(), n, false);
        for (auto &slot : externalSources)
            if (slot.source && slot.sourceKey != 0)
                queueCalibrationBlock(sources, slot.sourceKey, slot.block.data(), n, false);
        for (std::size_t k = 0; k < effectSlotBlocks.size(); ++k)
            queueCalibrationBlock(sources, slotSourceKeys[k], effectSlotBlocks[k].data(), n, false);

        const std::uint64_t inspected = inspectedEffectKey.load();
        graphAnalysisBlock.inspectionGeneration = inspectedEffectChanges.load();
        graphAnalysisBlock.inspectedEffect = inspected;
        graphBlock->setMeterSink(graph, inspected);
        graphBlock->setDuckInspect(graph, duckInspectMixKey.load(), duckInspectTargetKey.load());
        graphBlock->setAnalysisTarget(graph, auditionCurrentKey, auditionCurrentMode);
        graphAnalysisBlock.monitorFrames = 0;
        // Bit 0 carries the microphone mute, bit 8 the forced or emergency mute.
        const std::uint32_t flags = std::uint32_t(micMuted ? 1 : 0) | std::uint32_t(forced || emergency ? 1 : 0) << 8;
        if (!graphBlock->render(graph, sources.entries.data(), sources.count, n, flags,
                                inspected != 0 ? &graphAnalysisBlock : nullptr)) {
            latchEngineFailure(platform::host::E_INVALIDARG);
            return false;
        }

        const float *monitorSource = graphBlock->mixOutputBuffer(graph, selected);
        // With a monitor stage and no audition, the mix is taken from its stage buffer, and its
        // spec entry goes along to the limiter. The latency below then has to be the output delay
        // instead of the mix latency.
        if (monitorStage && auditionCurrentKey == 0 && mixIndex(spec, selected) < spec.mixes.size()) {
            monitorSource = graphBlock->mixStageBuffer(graph, selected);
            stageEntry = &spec.mixes[mixIndex(spec, selected)];
            if (!monitorSource)
                monitorStage->fullReset();
        }
        copyOrZero(monitorBlock, monitorSource, n);
        copyOrZero(liveBlock, graphBlock->mixOutputBuffer(graph, liveMixKey), n);

        if (crossfadeOldMixKey != 0) {
            const float *old = graphBlock->mixStageBuffer(graph, crossfadeOldMixKey);
            if (old && selected == crossfadeExpectedMixKey) {
                crossfadedFrom = crossfadeOldMixKey;
                crossfadeStart = crossfadeProgress;
                // In a 480-frame block starting at progress 0, the first frame weighs the new mix
                // 1/240, and from the 240th frame on it plays alone.
                for (std::uint32_t i = 0; i < n; ++i) {
                    ++crossfadeProgress;
                    const float w = crossfadeWeight(crossfadeProgress);
                    for (int c = 0; c < 2; ++c)
                        monitorBlock[2 * i + c] = old[2 * i + c] * (1.0f - w) + monitorBlock[2 * i + c] * w;
                }
                if (crossfadeProgress >= kCrossfadeFrames)
                    crossfadeOldMixKey = 0;
            } else {
                // The monitor has moved to yet another mix or the old one has no buffer, so the
                // crossfade is given up and the new mix plays at full weight.
                crossfadeOldMixKey = crossfadeExpectedMixKey = 0;
            }
        }
        runComparisonBlock(sources, n);
        latency = stageEntry ? graphBlock->mixOutputDelayFrames(graph, selected)
                             : graphBlock->mixLatencyFrames(graph, selected);

        if (auditionCurrentKey != 0) {
            copyOrZero(monitorBlock, graphBlock->analysisCapture(graph), n);
            // Effect previews are mixed into this side block; clearing it keeps them out of the
            // audition.
            clearFrames(limiterSideBlock, n);
            latency = graphBlock->analysisCaptureLatency(graph);
            stageKey = auditionCurrentKey;
        }
    }

    // The audition ramp: down to 0 before a switch, back up after it.
    const bool switching = auditionCurrentKey != auditionRequestedKey || auditionCurrentMode != auditionRequestedMode;
    // With 256-frame blocks, a switch takes the gain from 1 to about 0.33 in the first block and
    // to 0 halfway through the second. If the request is withdrawn before that, the gain climbs
    // back from where it is.
    if (switching || auditionRampGain != 1.0f) {
        const float step = switching ? -kAuditionRampStep : kAuditionRampStep;
        for (std::uint32_t i = 0; i < n; ++i) {
            auditionRampGain = std::clamp(auditionRampGain + step, 0.0f, 1.0f);
            for (int c = 0; c < 2; ++c) {
                monitorBlock[2 * i + c] *= auditionRampGain;
                limiterSideBlock[2 * i + c] *= auditionRampGain;
            }
        }
        // The clamp makes the gain exactly 0, so the comparison holds. The keys change after this
        // block's render; setAnalysisTarget passes them to the graph in the next one, where the
        // gain rises again.
        if (auditionRampGain == 0.0f && switching) {
            auditionCurrentKey = auditionRequestedKey;
            auditionCurrentMode = auditionRequestedMode;
        }
    }

    // The monitor stage keeps the mix's limiter settings while a comparison plays: a change of
    // them would reset the stage (its look-ahead emptied) at the fade in and at the fade out.
    const bool comparisonPlayed = runningComparison && playComparison(n, latency, stageKey);

    if (installedGraph && monitorTapMask != 0) {
        session::SessionGraph &graph = *installedGraph;
        const session::GraphSpec &spec = graphBlock->spec(graph);
        // If the tap cannot be read, the mix's stage buffer is used, or silence when there is
        // none.
        if (!graphBlock->readMixTap(graph, selected, monitorSourceMask, monitorBlock.data(), n, false))
            copyOrZero(monitorBlock, graphBlock->mixStageBuffer(graph, selected), n);
        // The tap replaces the crossfaded block: the crossfade runs again between the two taps.
        if (crossfadedFrom != 0) {
            if (!graphBlock->readMixTap(graph, crossfadedFrom, monitorSourceMask, tapScratchBlock.data(), n, false))
                copyOrZero(tapScratchBlock, graphBlock->mixStageBuffer(graph, crossfadedFrom), n);
            for (std::uint32_t i = 0; i < n; ++i) {
                // The weights are rebuilt from the saved start, since crossfadeProgress has
                // already moved on and crossfadeOldMixKey may be 0 by now. Frame i gets the same
                // weight as in the first pass.
                const float w = crossfadeWeight(crossfadeStart + i + 1);
                for (int c = 0; c < 2; ++c)
                    monitorBlock[2 * i + c] = tapScratchBlock[2 * i + c] * (1.0f - w) + monitorBlock[2 * i + c] * w;
            }
        }
        if (mixIndex(spec, selected) < spec.mixes.size())
            stageEntry = &spec.mixes[mixIndex(spec, selected)];
        latency = graphBlock->mixOutputDelayFrames(graph, selected);
        stageKey = selected;
    }

    graphLatencyFrames.exchange(latency);
    selectedMonitorMixKey = selected;

    if (monitorStage) {
        const bool bypassable = !installedGraph || graphBlock->mixBypassable(*installedGraph, stageKey);
        // The microphone mute bypasses the stage just where the graph allows it for stageKey; a
        // forced or emergency mute applies regardless.
        const std::uint32_t flags = (micMuted && bypassable ? private_audio::kMonitorBypassBit : 0)
            | (forced || emergency ? private_audio::kMonitorMuteBit : 0);
        if (!private_audio::processOutputLimiter(*monitorStage, monitorBlock.data(), limiterSideBlock.data(),
                                                 monitorBlock.data(), n, stageKey,
                                                 comparisonPlayed ? 0 : std::max(latency, 0), flags, stageEntry)) {
            latchEngineFailure(platform::host::E_INVALIDARG);
            return false;
        }
    }
    monitorProtectionLatencyFrames.store(monitorStage ? std::uint32_t(std::max(monitorStage->reportedLatency, 0)) : 0);
    // The voice chain was given a writable pointer to this block on the path without a graph, so
    // it is made silent again.
    clearFrames(silenceBlock, n);
    if (platform::host::failed(hresult.load()))
        return false;
    // Muting comes after all processing, so the graph, the ramps and the limiter keep advancing
    // while nothing is heard.
    if (forced || emergency || mixSettings.outputMuted) {
        clearFrames(monitorBlock, n);
        clearFrames(liveBlock, n);
    }

    bool copy = false;
    if (installedGraph) {
        const session::GraphSpec &spec = graphBlock->spec(*installedGraph);
        // 0 stands for the selected mix itself; another value is the auditioned key that the route
        // is checked against.
        const std::uint64_t stage = stageKey != selected ? stageKey : 0;
        if (musicSource)
            copy = copy || routePlanReaches(spec, musicSourceKey, selected, stage);
        if (systemSource)
            copy = copy || routePlanReaches(spec, systemSourceKey, selected, stage);
        for (const auto &slot : externalSources)
            if (slot.source)
                copy = copy || routePlanReaches(spec, slot.sourceKey, selected, stage);
    }
    copyPresent.exchange(copy ? 1 : 0);
    graphPresent.exchange(installedGraph ? 1 : 0);
    previewBlocked.exchange(0);

    // A compared path is heard at the volume the comparison was prepared with: the only one it
    // runs at.
    applyMonitorVolume(n);
    return true;
}

// Runs after the limiter, so the listening volume does not change how hard the limiter works. The
// gain reached is stored for the next block to go on from.
void WasapiAudio::Data::applyMonitorVolume(std::uint32_t frames)
{
    const float volume = previewGain.load();
    float ramped = previewGainRamped.load();
    // Volume 0 cuts at once instead of ramping, and the stored 0 makes a later increase start from
    // silence.
    if (volume == 0.0f) {
        previewGainRamped.store(0.0f);
        clearFrames(monitorBlock, frames);
        return;
    }
    if (volume == 1.0f && ramped == 1.0f)
        return;
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The step is limited both ways: going from 1 to 0.5 takes 120 frames, and the last step
        // covers just what remains.
        ramped += std::clamp(volume - ramped, -kMonitorVolumeStep, kMonitorVolumeStep);
        monitorBlock[2 * i] *= ramped;
        monitorBlock[2 * i + 1] *= ramped;
    }
    previewGainRamped.store(ramped);
}

} // namespace zolv::engine
