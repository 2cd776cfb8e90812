#include "core/audio/engine/commands/command_handlers.h"

namespace zolv::engine {

namespace {

using platform::host::E_OUTOFMEMORY;

bool isKind(const ControlCommand &command, std::initializer_list<std::uint32_t> kinds)
{
    for (std::uint32_t kind : kinds)
        if (command.kind == kind)
            return true;
    return false;
}

// Runs the handler blocks in their fixed order; false when one latched a failure.
bool runHandlers(WasapiAudio::Data &data, ControlCommand &command, ControlOutcome &outcome)
{
    if (isKind(command, {CommandEndComparison, CommandStartComparison, CommandWholeChainComparison}))
        commands::applyComparisonCommand(data, command);
    if (isKind(command, {CommandMixSettings, CommandAdoptInitialResources, CommandAudioSafety}))
        commands::applyMixSettings(data, command, outcome);
    if (command.kind == CommandEmergencyMute)
        commands::applyEmergencyMute(data, command);
    if (isKind(command, {CommandAdoptInitialResources, CommandInstallGraph}) && !commands::installGraph(data, command))
        return false;
    if (isKind(command, {CommandMixLevels, CommandDenoise, CommandEffectParameters, CommandEffectBypass,
                         CommandLimiterToggles})
        && !commands::updateInstalledGraph(data, command))
        return false;
    if (command.kind == CommandMonitorCopyPolicy)
        commands::applyMonitorCopyPolicy(data, command);
    if (command.kind == CommandExternalCapture)
        commands::attachExternalCapture(data, command);
    if (command.kind == CommandEndpointTransport)
        commands::attachEndpointTransport(data, command);
    if (command.kind == CommandEffectAudition)
        commands::requestEffectAudition(data, command);
    if (command.kind == CommandAttachAppSource)
        commands::attachApplicationSource(data, command);
    if (isKind(command, {CommandAdoptInitialResources, CommandOutputBindings})
        && !commands::applyOutputPlan(data, command, outcome))
        return false;
    if (isKind(command, {CommandAdoptInitialResources, CommandInputBindings}) && !commands::installInputPlan(data, command))
        return false;
    if (isKind(command, {CommandPlayEffect, CommandStopAllEffects, CommandStopEffectSlot}))
        commands::applyEffectSlotCommand(data, command);
    return true;
}

void restartDirectLane(WasapiAudio::Data &data, StereoFifo<kDirectFifoFrames> &fifo, SincResampler &resampler,
                       StreamClient *stream)
{
    fifo.clear();
    resetSincResampler(resampler);
    if (stream)
        data.restartDirectStream(*stream);
}

// Tail step: the lane restarts the command's flags ask for (after the handlers changed them).
void restartLanes(WasapiAudio::Data &data, const ControlCommand &command)
{
    if (data.currentOutputPlan) {
        for (const OutputPlanEntry &entry : data.currentOutputPlan->lanes) {
            const bool restart = entry.isMonitor ? command.restartMonitorLanes : command.restartOtherLanes;
            if (restart && entry.path)
                entry.path->laneResetCounter.fetch_add(1);
        }
        return;
    }
    if (command.restartMonitorLanes)
        restartDirectLane(data, data.monitorFifo, data.monitorResampler, data.monitorStream.get());
    if (command.restartOtherLanes)
        restartDirectLane(data, data.liveFifo, data.liveResampler, data.liveStream.get());
}

// Tail step: once graph and both plans are installed, a session-only engine lets its device paths
// start (once per run).
void releaseSessionRouting(WasapiAudio::Data &data)
{
    if (!data.sessionOnly.load() || data.sessionRoutingReady.load() || !data.installedGraph
        || !data.currentOutputPlan || !data.currentInputPlan)
        return;
    for (const auto &path : data.currentOutputPlan->paths)
        if (path)
            path->startFlag.store(1);
    for (const auto &path : data.currentInputPlan->paths) {
        if (!path)
            continue;
        path->captureWanted.store(1);
        if (path->wakeEvent)
            path->wakeEvent->set();
    }
    data.routingReleaseQpc.store(data.services.clock().qpc());
    data.routingReleasedFrames.store(0);
    data.sessionRoutingReady.store(1);
}

// Tail step: the completion record of a command posted without an acknowledgement wait.
void completeDirectCommand(WasapiAudio::Data &data, const ControlCommand &command)
{
    if (data.directState.load() != 1 || data.directSequence != command.sequence)
        return;
    DirectCompletion &completion = data.directCompletion;
    completion = DirectCompletion{};
    // The marker ticket stays zero until an endpoint transport can issue one.
    completion.transport = data.transport;
    if (data.currentOutputPlan) {
        for (const OutputPlanEntry &entry : data.currentOutputPlan->lanes) {
            if (completion.pathCount == completion.paths.size())
                break;
            if (entry.path)
                completion.paths[completion.pathCount++] = {entry.path, entry.path->laneResetCounter.load()};
        }
    }
    data.directState.store(platform::host::failed(data.hresult.load()) ? 3 : 2);
}

// The common tail of every applied command; false when the outcome mailbox was full.
bool finishCommand(WasapiAudio::Data &data, const ControlCommand &command, ControlOutcome &outcome)
{
    restartLanes(data, command);
    releaseSessionRouting(data);
    data.settleOutputCommands(false);
    if (command.outcomeRequested) {
        if (outcome.status != ControlOutcome::HandoverQueued)
            outcome.status = command.kind == CommandOutputBindings || command.restartMonitorLanes
                ? ControlOutcome::LanesRestarted
                : ControlOutcome::NothingToReport;
        if (!data.outcomeMailbox.push(outcome)) {
            data.latchEngineFailure(E_OUTOFMEMORY);
            return false;
        }
    }
    data.publishActiveSlotMask();
    // After every effect of the command: a submitter that sees its sequence sees the applied state.
    data.appliedSequence.store(command.sequence);
    completeDirectCommand(data, command);
    if (data.ackEvent)
        data.ackEvent->set();
    return true;
}

} // namespace

void WasapiAudio::Data::applyControlCommands()
{
    ControlCommand command;
    // Popped before it is checked: a command taken while stopping is dropped.
    while (commandRing.pop(command)) {
        if (stopRequested())
            return;
        if (command.epoch != appliedGeneration.load() || command.sequence <= appliedSequence.load())
            continue; // stale or replayed: no handler, no outcome, no acknowledgement
        settleOutputCommands(true);
        ControlOutcome outcome;
        outcome.generation = appliedGeneration.load();
        outcome.sequence = command.sequence;
        commands::endComparisonForCommand(*this, command);
        if (!runHandlers(*this, command, outcome))
            return;
        if (!finishCommand(*this, command, outcome))
            return;
    }
}

} // namespace zolv::engine
