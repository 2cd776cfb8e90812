/*
 * Replaces the output plan while restarting as few lanes as possible, and installs the endpoint
 * transport. applyOutputPlan retires the old plan's key, tries to hand the main lane over to its
 * new mix, then stops what leaves and starts or keeps what stays. The new plan becomes current
 * only after its paths are set up. The monitor stage is reset last, and only if the main lane
 * neither continues nor was handed over.
 */
#include "core/audio/engine/commands/command_handlers.h"

namespace zolv::engine::commands {

namespace {

using platform::host::HRESULT;

// The main entry of a plan is its last entry marked main.
const OutputPlanEntry *mainEntryOf(const OutputPlan *plan)
{
    // The loop has no early exit: with main entries at positions 0 and 2, entry 2 wins.
    // monitoredMix picks the last one too, so both agree on the main lane.
    const OutputPlanEntry *found = nullptr;
    if (plan)
        for (const OutputPlanEntry &entry : plan->lanes)
            if (entry.isMonitor)
                found = &entry;
    return found;
}

bool sameEntry(const OutputPlanEntry &a, const OutputPlanEntry &b)
{
    return a.path == b.path && a.mixKey == b.mixKey && a.isMonitor == b.isMonitor
        && a.additionalMonitor == b.additionalMonitor;
}

bool planHasPath(const OutputPlan &plan, const OutputPath *path)
{
    for (const OutputPlanEntry &entry : plan.lanes)
        if (entry.path == path)
            return true;
    return false;
}

bool planHasEntry(const OutputPlan &plan, const OutputPlanEntry &wanted)
{
    for (const OutputPlanEntry &entry : plan.lanes)
        if (sameEntry(entry, wanted))
            return true;
    return false;
}

// Only the main lane's mix may differ for a handover: every other entry keeps its path, roles and
// mix, and the transport stays as it is.
bool handoverShapeHolds(const Data &data, const ControlCommand &command, const OutputPlan &oldPlan,
                        const OutputPlan &newPlan, const OutputPlanEntry &oldMain)
{
    if (oldPlan.lanes.size() != newPlan.lanes.size())
        return false;
    // The transport is compared only when the command brings one with option 1.
    if (command.option == 1 && (command.transport != data.transport || command.transportSlots != data.slotMixKeys))
        return false;
    for (const OutputPlanEntry &old : oldPlan.lanes) {
        bool matched = false;
        for (const OutputPlanEntry &entry : newPlan.lanes) {
            if (entry.path != old.path || entry.isMonitor != old.isMonitor
                || entry.additionalMonitor != old.additionalMonitor)
                continue;
            // The old main entry matches on path and roles alone, the others on their mix as well.
            // If main goes from mix 5 to 7 and a second lane stays on 3, the shape holds; if the
            // second lane moves to 4, it does not. Positions may differ.
            if (&old == &oldMain || entry.mixKey == old.mixKey) {
                matched = true;
                break;
            }
        }
        if (!matched)
            return false;
    }
    return true;
}

// The first plan takes over from the direct device session's render streams: they stop.
bool stopDirectRenderStreams(Data &data)
{
    clearDirectStreamRecord(data.monitorStream.get());
    clearDirectStreamRecord(data.liveStream.get());
    for (StreamClient *stream : {data.monitorStream.get(), data.liveStream.get()}) {
        if (!stream || !stream->client)
            continue;
        HRESULT hr = stream->client->stop();
        if (!platform::host::failed(hr))
            hr = stream->client->reset();
        // A failure returns at once, and the caller then leaves before storing the new plan.
        if (platform::host::failed(hr)) {
            data.latchEngineFailure(hr);
            return false;
        }
    }
    // Cleared only once both streams have stopped, so neither can still be playing from these
    // queues.
    data.monitorFifo.clear();
    data.liveFifo.clear();
    data.routingReleaseQpc.store(data.services.clock().qpc());
    data.routingReleasedFrames.store(0);
    return true;
}

void installTransport(Data &data, const ControlCommand &command)
{
    data.transport = command.transport;
    data.slotMixKeys = command.transportSlots;
    data.multiSlot = 1;
    // A null transport detaches: the attached flag becomes 0. Any earlier failure mark is dropped
    // either way.
    data.transportAttached.exchange(command.transport ? 1 : 0);
    data.transportFailed.exchange(0);
}

} // namespace

void attachEndpointTransport(Data &data, const ControlCommand &command)
{
    installTransport(data, command);
}

bool applyOutputPlan(Data &data, ControlCommand &command, ControlOutcome &outcome)
{
    // An adoption without outputs keeps the plan in force; a binding command always carries one
    // (an empty list is a plan without lanes).
    if (!command.outputPlan)
        return true;
    OutputPlan *oldPlan = data.currentOutputPlan;
    OutputPlan *newPlan = command.outputPlan;
    if (data.currentOutputPlanKey != 0 && !data.retireKey(data.retiredOutputPlans, data.currentOutputPlanKey))
        return false;
    const OutputPlanEntry *oldMain = mainEntryOf(oldPlan);
    const OutputPlanEntry *newMain = mainEntryOf(newPlan);
    // True when the main lane keeps both path and mix, or when neither plan has one. It decides
    // the monitor stage reset at the end.
    const bool mainContinues = (!oldMain && !newMain)
        || (oldMain && newMain && oldMain->path == newMain->path && oldMain->mixKey == newMain->mixKey);

    // Armed before the loop over the new entries, which needs the result to know whether the main
    // lane may keep playing. While the live mix is previewed no handover is tried, since the main
    // lane then plays that mix and not the one in its entry.
    bool handedOver = false;
    if (command.kind == CommandOutputBindings && oldMain && newMain && oldMain->path == newMain->path
        && oldMain->mixKey != newMain->mixKey && oldMain->additionalMonitor == newMain->additionalMonitor
        && !data.mixSettings.previewLive && newMain->path && handoverShapeHolds(data, command, *oldPlan, *newPlan, *oldMain))
        handedOver = data.armMonitorHandover(*newMain->path, oldMain->mixKey, newMain->mixKey, command, outcome);

    if (!oldPlan) {
        if (!stopDirectRenderStreams(data))
            return false;
    } else {
        // A path is stopped only if no entry of the new plan uses it, whatever mix or role it had
        // before.
        for (const OutputPlanEntry &old : oldPlan->lanes) {
            if (!old.path || (newPlan && planHasPath(*newPlan, old.path)))
                continue;
            old.path->leftPlan.store(1);
            old.path->startFlag.store(0);
            old.path->laneResetCounter.fetch_add(1);
        }
    }

    const bool routingReleased = !data.sessionOnly.load() || data.sessionRoutingReady.load();
    const std::uint8_t startValue = data.sessionOnly.load() ? data.sessionRoutingReady.load() : 1;
    if (newPlan) {
        for (const OutputPlanEntry &entry : newPlan->lanes) {
            if (!entry.path)
                continue;
            OutputPath &path = *entry.path;
            // The main entry gets role 1; any other entry passes on its additionalMonitor value.
            path.monitorRole.store(entry.isMonitor ? 1 : entry.additionalMonitor);
            const bool unchanged = oldPlan && planHasEntry(*oldPlan, entry);
            if (unchanged || (entry.isMonitor && handedOver)) {
                // keeps playing
            } else if (command.kind == CommandOutputBindings && oldMain && newMain && entry.isMonitor
                       && path.stream && !path.stream->exclusive && oldMain->path != entry.path && routingReleased
                       && !planHasPath(*oldPlan, entry.path)) {
                // A new main monitor device: a confirmed, gap-free start.
                path.startFlag.store(1);
                path.requestLaneRestart(1);
            } else {
                // Everything else restarts, such as an added secondary lane or a changed mix
                // without a handover.
                path.laneResetCounter.fetch_add(1);
            }
            // Written for kept paths too, and it overrides the 1 set above. In a session-only
            // engine the value is the routing-ready flag, otherwise 1.
            path.startFlag.store(startValue);
        }
    }

    // Stored after the loops, so a thread that loads the new plan finds roles and start flags
    // already set. The atomic_ref makes the store to this plain pointer atomic.
    std::atomic_ref<OutputPlan *>(data.currentOutputPlan).store(newPlan);
    data.currentOutputPlanKey = command.targetKey;
    if (command.option)
        installTransport(data, command);
    if (!mainContinues && !handedOver)
        resetMonitorStage(data);
    return true;
}

} // namespace zolv::engine::commands
