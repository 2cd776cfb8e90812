/*
 * Exchanges the installed graph for a new one, clears the mix histories lost in the exchange, and
 * applies smaller edits to the graph that is already installed. installGraph swaps first and looks
 * at the command's cleared mixes afterwards, because the question of which histories survived is
 * put to the new graph. Edits go through data.graphCommands, and a refusal either latches an
 * engine failure or only leaves the command's sequence number behind, depending on the kind. The
 * audition and copy policy handlers at the end touch no graph and just set values in Data.
 */
#include "core/audio/engine/commands/command_handlers.h"
#include "core/audio/engine/block/monitor_stage.h"

#include <algorithm>

namespace zolv::engine {

using platform::host::E_INVALIDARG;
using platform::host::E_OUTOFMEMORY;

bool WasapiAudio::Data::swapInstalledGraph(const ControlCommand &command,
                                           SpscRing<std::uint64_t, kAuxiliaryRetirementSlots> &retired,
                                           std::uint64_t &keyOut, const session::EffectCarryOver &transfer)
{
    // The old key is queued before anything else changes, so a full ring leaves the old graph,
    // stage and role keys in force. Key 0 means that there is no graph to retire.
    if (graphKey != 0 && !retired.push(graphKey))
        return false;
    // Must run while installedGraph still points at the old graph, since state moves from there
    // into the new one. With either graph absent there is nothing to carry over.
    if (installedGraph && command.newGraph)
        graphCommands->adoptRuntimeState(*command.newGraph, *installedGraph, transfer, graphKey);
    // A command without a stage keeps the current one, together with its state.
    if (command.newMonitorStage) {
        if (monitorStage)
            private_audio::transferMonitorStage(*monitorStage, *command.newMonitorStage);
        monitorStage = command.newMonitorStage;
    }
    installedGraph = command.newGraph;
    graphKey = command.targetKey;
    keyOut = command.targetKey;
    installedGraphKey.store(command.targetKey);
    std::atomic<std::uint64_t> *roles[kRoleIdCount] = {&microphoneSourceKey, &musicSourceKey, &systemSourceKey,
                                                       &effectsSourceKey,    &monitorMixKey,  &liveMixKey};
    // Entry i of roleIds goes to roles[i], so both arrays must keep the same order: microphone,
    // music, system, effects, monitor mix, live mix.
    for (std::size_t i = 0; i < kRoleIdCount; ++i)
        roles[i]->store(command.roleIds[i]);
    return true;
}

namespace commands {

namespace {

bool listed(const ControlCommand &command, std::uint64_t mixKey)
{
    // The count is capped at the array size, so the search stays inside clearedMixIds even if the
    // command states a larger number.
    const std::uint32_t count = std::min<std::uint32_t>(command.clearedMixCount, kClearedMixEntries);
    return std::find(command.clearedMixIds.begin(), command.clearedMixIds.begin() + count, mixKey)
        != command.clearedMixIds.begin() + count;
}

// Whether the installation lost the history of this mix: it is listed and the new graph did not
// keep its state.
bool historyCleared(const Data &data, const ControlCommand &command, std::uint64_t mixKey)
{
    if (!listed(command, mixKey))
        return false;
    // Asked after the swap, so installedGraph is the new graph here. With no graph installed,
    // every listed mix counts as cleared.
    return !(data.installedGraph && data.graphCommands->mixRetained(*data.installedGraph, mixKey));
}

void clearDirectOutput(StreamClient *stream, StereoFifo<kDirectFifoFrames> &fifo)
{
    clearDirectStreamRecord(stream);
    fifo.clear();
}

void clearMixHistories(Data &data, ControlCommand &command)
{
    // The swap has already stored the new role keys, so this is the mix heard under the new graph.
    const std::uint64_t monitored = monitoredMix(data, data.mixSettings.previewLive);

    const bool monitoredCleared = historyCleared(data, command, monitored);
    if (monitoredCleared)
        resetMonitorStage(data);
    if (data.currentOutputPlan) {
        // The main lane is judged by the mix it really plays. If it is bound to mix 5 while the
        // live mix 9 is previewed, clearing 9 restarts it and clearing 5 does not.
        for (const OutputPlanEntry &entry : data.currentOutputPlan->lanes)
            if (entry.path && historyCleared(data, command, entry.isMonitor ? monitored : entry.mixKey)) {
                entry.path->laneResetCounter.fetch_add(1);
                data.mixHistoryClears.fetch_add(1, std::memory_order_relaxed);
            }
        return;
    }
    // The direct device session: the tail restarts exactly the outputs whose mix lost its history.
    command.restartMonitorLanes = monitoredCleared ? 1 : 0;
    command.restartOtherLanes = historyCleared(data, command, data.liveMixKey.load()) ? 1 : 0;
    // The flags are 0 or 1, so their sum counts the cleared outputs: both set adds 2.
    data.mixHistoryClears.fetch_add(command.restartMonitorLanes + command.restartOtherLanes, std::memory_order_relaxed);
    if (command.restartMonitorLanes)
        clearDirectOutput(data.monitorStream.get(), data.monitorFifo);
    if (command.restartOtherLanes)
        clearDirectOutput(data.liveStream.get(), data.liveFifo);
}

// Kinds 10, 9 and 8: applied only to the graph they were built for; a refusal is reported through
// inPlaceRefusedSequence and the control side rebuilds the graph instead.
bool applyInPlace(Data &data, const ControlCommand &command)
{
    // The ids in the command refer to the graph it was built for, so a key that no longer matches
    // is refused before any lookup.
    if (!data.installedGraph || command.targetKey != data.graphKey)
        return false;
    session::SessionGraph &graph = *data.installedGraph;
    const GraphCommandOperations &operations = *data.graphCommands;
    switch (command.kind) {
    case CommandDenoise:
        return operations.updateDenoise(graph, command.effectId, command.denoiseStrength,
                                        command.residualAttenuationDb);
    case CommandEffectParameters:
        // The parameters wait in Data, not in the command. A count of 0 or one above the array
        // size is refused.
        if (data.stagedParameterCount == 0 || data.stagedParameterCount > kStagedParameterEntries)
            return false;
        return operations.updateEffectParameters(graph, command.effectId, data.stagedModuleContext,
                                                 data.stagedParameters.data(), data.stagedParameterCount);
    case CommandEffectBypass:
        return operations.setEffectBypass(graph, command.effectId, command.enabled != 0);
    default:
        return false;
    }
}

} // namespace

bool installGraph(Data &data, ControlCommand &command)
{
    std::uint64_t installedKey = 0;
    if (!data.swapInstalledGraph(command, data.retiredGraphs, installedKey, command.stateTransfer)) {
        data.latchEngineFailure(E_OUTOFMEMORY);
        return false;
    }
    if (command.clearedMixCount != 0)
        clearMixHistories(data, command);
    return true;
}

// Kinds 7 and 11 return false when refused, which ends command application. The others return true
// even then and store their sequence number, so the engine carries on.
bool updateInstalledGraph(Data &data, const ControlCommand &command)
{
    switch (command.kind) {
    case CommandMixLevels:
    case CommandLimiterToggles: {
        // Built by the control side for the installed graph: a refusal is a broken contract.
        bool applied = false;
        if (data.installedGraph) {
            if (command.kind == CommandMixLevels)
                applied = data.graphCommands->updateLevels(*data.installedGraph, command);
            else if (command.limiterToggleCount <= kLimiterToggleEntries)
                applied = data.graphCommands->setLimiterToggles(*data.installedGraph, command.limiterToggles.data(),
                                                                  command.limiterToggleCount);
        }
        if (!applied)
            data.latchEngineFailure(E_INVALIDARG);
        return applied;
    }
    default:
        if (!applyInPlace(data, command))
            data.inPlaceRefusedSequence.store(command.sequence);
        return true;
    }
}

void requestEffectAudition(Data &data, const ControlCommand &command)
{
    data.auditionRequestedKey = command.targetKey;
    data.auditionRequestedMode = command.mode;
}

void applyMonitorCopyPolicy(Data &data, const ControlCommand &command)
{
    data.copyPolicy.exchange(command.option);
    // Blocked only if the option is 0, a copy is present and no graph is present: option 0 with
    // copyPresent 1 and graphPresent 0 stores 1, while graphPresent 1 stores 0.
    const bool blocked = command.option == 0 && data.copyPresent.load() && !data.graphPresent.load();
    data.previewBlocked.exchange(blocked ? 1 : 0);
}

} // namespace commands

} // namespace zolv::engine
