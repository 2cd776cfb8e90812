/*
 * Small checks shared by the start, the runs and the commit of a prepared change. The slot marks
 * are taken at the start and compared on each later run that gets that far; the readiness check
 * builds on the running status and guards the commit.
 */
#include "apps/engine/prepared_changes/prepared_change_marks.h"

namespace zolv::engine {

SoundEffectSlotMarks soundEffectSlotMarks(const SoundEffectSlotRoutes &routes)
{
    SoundEffectSlotMarks marks;
    // Bounded by both arrays; a mark without a route keeps its default value.
    for (std::size_t index = 0; index < marks.size() && index < routes.size(); ++index)
        marks[index] = SoundEffectSlotMark{routes[index].active, routes[index].sourceId, routes[index].playOptions};
    return marks;
}

bool isRunningStatus(int status)
{
    return status >= 1 && status <= 3;
}

bool isFaultReason(int reason)
{
    return reason == 4 || reason == 5 || reason == 6 || reason == 12;
}

bool isPreparedInstanceReady(const PluginInstance &instance)
{
    return instance.plugin && isRunningStatus(instance.plugin->status()) && instance.plugin->controlAvailable()
        && instance.control && !instance.control->currentJob && !instance.control->queuedJob && instance.error.isEmpty()
        && !instance.disabled && !instance.held();
}

} // namespace zolv::engine
