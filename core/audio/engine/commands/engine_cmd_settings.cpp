#include "core/audio/engine/commands/command_handlers.h"
#include "core/audio/engine/commands/mix_settings_compare.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/fixture_hooks.h"
#include "core/audio/voice/voice_chain.h"

namespace zolv::engine::commands {

namespace {

bool bypassable(const Data &data, std::uint64_t mixKey)
{
    return data.installedGraph && data.graphCommands->mixBypassable(*data.installedGraph, mixKey);
}

void clearDirectStreamRecords(Data &data)
{
    clearDirectStreamRecord(data.monitorStream.get());
    clearDirectStreamRecord(data.liveStream.get());
}

void restartEveryPlanPath(Data &data)
{
    if (!data.currentOutputPlan)
        return;
    for (const auto &path : data.currentOutputPlan->paths)
        if (path)
            path->laneResetCounter.fetch_add(1);
}

void endEffectAudition(Data &data)
{
    data.auditionCurrentKey = data.auditionRequestedKey = 0;
    data.auditionCurrentMode = data.auditionRequestedMode = 0;
    data.auditionRampGain = 1.0f;
}

// Microphone mute on a running graph: restarts only what plays a bypassable mix (and the main
// monitor while an audition runs).
void restartMutedMixes(Data &data, bool previewLive, bool auditionActive)
{
    if (!data.currentOutputPlan || data.currentOutputPlan->lanes.empty()) {
        if (auditionActive)
            resetMonitorStage(data);
        return;
    }
    for (const OutputPlanEntry &entry : data.currentOutputPlan->lanes) {
        const std::uint64_t mix = entry.isMonitor && previewLive ? data.liveMixKey.load() : entry.mixKey;
        if (!bypassable(data, mix) && !(entry.isMonitor && auditionActive))
            continue;
        if (entry.isMonitor)
            resetMonitorStage(data);
        // The marker tells the render side where in the lane the restart begins.
        if (entry.path)
            entry.path->requestLaneRestart(0);
    }
    if (auditionActive)
        resetMonitorStage(data);
}

// Drops every buffered input: the direct session's capture side and every capture of the plan.
void flushAllInput(Data &data)
{
    data.clearDirectCapture();
    data.driftRatio.store(1.0);
    if (!data.currentInputPlan)
        return;
    for (const auto &capture : data.currentInputPlan->captures) {
        if (!capture)
            continue;
        if (capture->path)
            capture->path->captureRing.dropQueued();
        capture->primed = 0;
        capture->ratio = 1.0;
        for (const auto &lane : capture->lanes) {
            lane->block.fill(0.0f);
            lane->peakLeft.store(0.0f);
            lane->peakRight.store(0.0f);
            lane->resetConditioning();
        }
    }
}

// Whether the direct session's capture has something to drain: its device's client, or in a
// no-device fixture the hook that stands in for the device.
bool directCaptureDrainable(const Data &data)
{
    if (!data.captureStream)
        return false;
    if (data.captureStream->client)
        return true;
    const FixtureHooks *hooks = data.fixtureHooks ? acceptedFixtureHooks(data, FixtureThread::Engine) : nullptr;
    return hooks && hooks->capture;
}

// Empties the direct session's capture endpoint too, so that no audio from before the change is
// heard. A failed drain keeps the engine on its output plan, or, without one, mutes and stops it.
void discardDirectCapture(Data &data)
{
    const bool replaced = data.currentInputPlan && data.currentInputPlan->replacesDirectInput;
    if (replaced || !directCaptureDrainable(data) || platform::host::failed(data.previousHresult.load())
        || data.drainDirectCapture(true))
        return;
    if (data.currentOutputPlan) {
        data.previousHresult.store(data.hresult.exchange(0));
        data.outputFailed.store(0);
        return;
    }
    if (data.safetyMuteLatch)
        std::atomic_ref<std::uint8_t>(*data.safetyMuteLatch).exchange(1);
    data.stopFlag.store(1);
    if (data.stopEvent)
        data.stopEvent->set();
}

// What a change of the microphone or emergency mute clears.
void applySafetyChange(Data &data, const session::MixSettings &next, bool emergencyChanged,
                       std::uint64_t oldMonitoredMix)
{
    data.inspectedEffectChanges.fetch_add(1);
    const bool auditionActive = data.auditionCurrentKey != 0 || data.auditionRequestedKey != 0;
    if (data.installedGraph && !emergencyChanged)
        data.graphCommands->refreshActivity(*data.installedGraph, next.micMuted);
    if (next.micMuted) {
        if (!data.installedGraph) {
            clearDirectStreamRecords(data);
        } else {
            if (bypassable(data, oldMonitoredMix) || auditionActive)
                clearDirectStreamRecord(data.monitorStream.get());
            if (bypassable(data, data.liveMixKey.load()))
                clearDirectStreamRecord(data.liveStream.get());
        }
    }
    if (!next.micMuted && !next.emergency) {
        if (emergencyChanged || !data.installedGraph)
            resetRuntime(data);
    } else {
        endEffectAudition(data);
        if (emergencyChanged || !data.installedGraph)
            resetRuntime(data);
        else if (next.micMuted)
            restartMutedMixes(data, next.previewLive, auditionActive);
    }
    flushAllInput(data);
    discardDirectCapture(data);
}

// The safety command: every processing state back to its start; with its option, every effect slot
// and capture attachment let go (the control side releases the captures itself).
void applySafetyCommand(Data &data, const ControlCommand &command)
{
    clearDirectStreamRecords(data);
    if (data.voiceChain)
        data.voiceChain->reset();
    if (data.installedGraph)
        data.graphCommands->resetRuntimeState(*data.installedGraph);
    resetMonitorStage(data);
    if (command.option != 1)
        return;
    for (EffectSlot &slot : data.effectSlots)
        data.retireObject(slot);
    data.musicSource = nullptr;
    data.systemSource = nullptr;
    for (ExternalSourceSlot &source : data.externalSources) {
        source.sourceKey = 0;
        source.source = nullptr;
    }
}

} // namespace

std::uint64_t monitoredMix(const Data &data, bool previewLive)
{
    if (previewLive)
        return data.liveMixKey.load();
    std::uint64_t mix = data.monitorMixKey.load();
    if (data.currentOutputPlan)
        for (const OutputPlanEntry &entry : data.currentOutputPlan->lanes)
            if (entry.isMonitor)
                mix = entry.mixKey;
    return mix;
}

void resetMonitorStage(Data &data)
{
    if (data.monitorStage)
        data.monitorStage->fullReset();
}

void resetRuntime(Data &data)
{
    if (data.installedGraph)
        data.graphCommands->resetRuntimeState(*data.installedGraph);
    resetMonitorStage(data);
    restartEveryPlanPath(data);
}

void clearDirectStreamRecord(StreamClient *stream)
{
    if (!stream)
        return;
    stream->storedSnapshot = PathSnapshot{};
    stream->fadeRemaining = 0;
}

void applyMixSettings(Data &data, ControlCommand &command, ControlOutcome &outcome)
{
    const session::MixSettings &next = command.settings;
    data.outputHeld.store(next.emergency ? 1 : 0);
    data.acknowledgedUserPanic.store(next.emergency ? 1 : 0);

    const session::MixSettings &old = data.mixSettings;
    const bool micMutedChanged = old.micMuted != next.micMuted;
    const bool emergencyChanged = old.emergency != next.emergency;
    const bool safetyChanged = micMutedChanged || emergencyChanged;
    const bool previewChanged = old.previewLive != next.previewLive;
    const bool outputMuteEngaged = !old.outputMuted && next.outputMuted;
    const bool emergencyEngaged = !old.emergency && next.emergency;
    const std::uint64_t oldMonitoredMix = monitoredMix(data, old.previewLive);
    const bool onlyPreviewChanged = sameMixSettingsIgnoringPreview(old, next);

    data.mixSettings = next;
    data.previewLiveApplied.store(next.previewLive ? 1 : 0);
    if (data.voiceChain)
        data.voiceChain->applySettings(next);

    // Switching what the monitor plays crossfades on the main paths instead of restarting them.
    if (command.kind == CommandMixSettings && data.currentOutputPlan && previewChanged && onlyPreviewChanged
        && command.restartMonitorLanes && !command.restartOtherLanes && !safetyChanged) {
        const std::uint64_t newMonitoredMix = monitoredMix(data, next.previewLive);
        for (const OutputPlanEntry &entry : data.currentOutputPlan->lanes)
            if (entry.isMonitor && entry.path
                && data.armMonitorHandover(*entry.path, oldMonitoredMix, newMonitoredMix, command, outcome))
                command.restartMonitorLanes = 0;
    }

    if (outputMuteEngaged || emergencyChanged)
        clearDirectStreamRecords(data);
    if (outputMuteEngaged)
        restartEveryPlanPath(data);
    // Nothing queued for the direct session's outputs before a mute may play after it.
    if (outputMuteEngaged || emergencyEngaged) {
        data.monitorFifo.clear();
        data.liveFifo.clear();
    }
    if (safetyChanged)
        applySafetyChange(data, next, emergencyChanged, oldMonitoredMix);
    if (command.kind == CommandAudioSafety)
        applySafetyCommand(data, command);
}

void applyEmergencyMute(Data &data, const ControlCommand &command)
{
    if (!command.resetVoiceChain)
        return;
    if (data.voiceChain)
        data.voiceChain->reset();
    if (data.installedGraph)
        data.graphCommands->resetRuntimeState(*data.installedGraph);
    resetMonitorStage(data);
}

} // namespace zolv::engine::commands
