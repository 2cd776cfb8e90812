/*
 * Attaches capture sources to their slots and replaces the input plan while keeping captures that
 * did not change. installInputPlan compares the old and new plans by path, binding and lane
 * layout, and resets the input lanes of sources whose binding differs. Running capture records are
 * swapped into the new plan before it becomes current, and its paths are told to capture last.
 */
#include "core/audio/engine/commands/command_handlers.h"

#include <algorithm>

// The input side of command application: external capture slots, application sources and input
// plans. Engine thread (or the thread applying commands while no engine thread runs).
namespace zolv::engine::commands {

namespace {

// All five fields count, so a source that changes just its right channel has a new binding and is
// reset.
bool sameBinding(const InputBinding &a, const InputBinding &b)
{
    return a.sourceKey == b.sourceKey && a.endpointId == b.endpointId && a.left == b.left && a.right == b.right
        && a.primary == b.primary;
}

bool holdsBinding(const InputPlan &plan, const InputBinding &binding)
{
    return std::any_of(plan.bindings.begin(), plan.bindings.end(),
                       [&](const InputBinding &candidate) { return sameBinding(candidate, binding); });
}

// Lanes are compared position by position; the same lanes in another order count as a different
// layout.
bool sameLaneLayout(const InputCapture &a, const InputCapture &b)
{
    if (a.lanes.size() != b.lanes.size())
        return false;
    for (std::size_t i = 0; i < a.lanes.size(); ++i) {
        const InputLane &x = *a.lanes[i];
        const InputLane &y = *b.lanes[i];
        if (x.sourceKey != y.sourceKey || x.leftChannel != y.leftChannel || x.rightChannel != y.rightChannel
            || x.primary != y.primary)
            return false;
    }
    return true;
}

bool capturesPath(const InputPlan &plan, const InputPath *path)
{
    return std::any_of(plan.captures.begin(), plan.captures.end(),
                       [path](const auto &capture) { return capture && capture->path.get() == path; });
}

void setCaptureWanted(InputPath &path, bool wanted)
{
    // The flag is written before the event is set, so whoever wakes up finds the new value.
    path.captureWanted.exchange(wanted ? 1 : 0);
    if (path.wakeEvent)
        path.wakeEvent->set();
}

} // namespace

void attachExternalCapture(Data &data, ControlCommand &command)
{
    command.restartMonitorLanes = data.currentOutputPlan ? 0 : 1;
    ExternalMusic *&slot = command.slotIndex == 0 ? data.musicSource : data.systemSource;
    // Runs before the slot is overwritten and only for a different capture; attaching the same one
    // again leaves the lane alone.
    if (slot && slot != command.capture)
        data.resetInputLane(command.slotIndex == 0 ? data.musicSourceKey.load() : data.systemSourceKey.load(), false);
    slot = command.capture;
}

void attachApplicationSource(Data &data, ControlCommand &command)
{
    command.restartMonitorLanes = data.currentOutputPlan ? 0 : 1;
    ExternalSourceSlot &slot = data.externalSources[std::size_t(command.slotIndex)];
    // The reset needs the old source key, which is overwritten below.
    if (slot.source && slot.source != command.capture)
        data.resetInputLane(slot.sourceKey, false);
    slot.source = command.capture;
    slot.sourceKey = command.targetKey;
}

bool installInputPlan(Data &data, ControlCommand &command)
{
    InputPlan *next = command.inputPlan;
    InputPlan *installed = data.currentInputPlan;
    // Comes first, so that a full ring leaves the installed plan untouched.
    if (data.currentInputPlanKey != 0 && !data.retireKey(data.retiredInputPlans, data.currentInputPlanKey))
        return false;
    // Only the step from direct input to a plan that replaces it clears the direct capture, not a
    // change between two such plans.
    if (next && next->replacesDirectInput && !(installed && installed->replacesDirectInput))
        data.clearDirectCapture();
    if (installed) {
        // With no next plan, every path stops here and every binding below is reset.
        for (const auto &path : installed->paths)
            if (path && !(next && capturesPath(*next, path.get())))
                setCaptureWanted(*path, false);
        for (const InputBinding &binding : installed->bindings)
            if (!(next && holdsBinding(*next, binding)))
                data.resetInputLane(binding.sourceKey, true);
        // A capture that keeps its path and lanes keeps running: the running record moves into the
        // new plan, the fresh one leaves with the old plan.
        if (next)
            for (auto &fresh : next->captures)
                for (auto &running : installed->captures)
                    if (fresh && running && fresh->path == running->path && sameLaneLayout(*fresh, *running)) {
                        std::swap(fresh, running);
                        break;
                    }
    }
    if (next)
        for (const InputBinding &binding : next->bindings)
            if (!(installed && holdsBinding(*installed, binding)))
                data.resetInputLane(binding.sourceKey, true);
    data.currentInputPlan = next;
    data.currentInputPlanKey = command.targetKey;
    data.inputTopologyChanges.fetch_add(1);
    // A session-only engine whose routing is not ready gets false, so the new plan's captures are
    // installed but not yet wanted.
    const bool startValue = !data.sessionOnly.load() || data.sessionRoutingReady.load();
    if (next)
        for (const auto &capture : next->captures)
            if (capture && capture->path)
                setCaptureWanted(*capture->path, startValue);
    return true;
}

} // namespace zolv::engine::commands
