/*
 * Judges from an instance's record and its worker's reported state whether an enable can go
 * straight ahead, needs a new worker first, or may get that worker by a soft recovery. The
 * functions only read, and each answer holds just for the moment of the call. Ready and
 * unavailable are not opposites: an instance with an open editor and a healthy worker is neither.
 */
#include "apps/engine/session_patch/plugin_toggle_readiness.h"

#include "apps/engine/prepared_changes/prepared_change_marks.h"
#include "apps/engine/session_patch/session_patch_checks.h"

#include <QJsonValue>

#include <initializer_list>

namespace zolv::engine {

namespace {

// The value for "no fault" is 1, so a fault reason of 0 does not pass as ready either.
constexpr int kNoFault = 1;

// Cancelled, history invalidated, transport held, control unresponsive.
bool isStalledStatus(int status)
{
    for (const int stalled : {8, 10, 11, 13}) {
        if (status == stalled)
            return true;
    }
    return false;
}

// One kind of job may keep running during the switch: a parameter refresh that belongs to this
// generation and this very control and has not been cancelled.
bool blocksSwitch(const PluginJob &job, const std::shared_ptr<PluginControl> &control,
                  std::uint64_t pluginGeneration)
{
    return job.kind != QLatin1String("parameterRefresh") || job.pluginGeneration != pluginGeneration
        || job.control.lock() != control || job.cancelled;
}

// Bit 0 of the record's first byte is set once the operation it records has finished.
bool operationFinished(const std::shared_ptr<void> &record)
{
    return record && (*static_cast<const std::uint8_t *>(record.get()) & 1u) != 0;
}

} // namespace

bool isReadyForEnableSwitch(const PluginInstance &instance, const QJsonObject &parameters,
                            std::uint64_t pluginGeneration)
{
    const std::shared_ptr<PluginControl> &control = instance.control;
    if (!instance.plugin || !control)
        return false;
    if (control->currentJob && blocksSwitch(*control->currentJob, control, pluginGeneration))
        return false;
    if (control->plugin.lock() != instance.plugin || control->queuedJob || control->busy)
        return false;
    if (instance.setAsideControl || instance.automaticRecoveryPending)
        return false;
    // A record without "editorOpen" yields an undefined value, which differs from false, so an
    // unknown editor state counts as not ready.
    if (instance.editorState.value(QStringLiteral("editorOpen")) != QJsonValue(false) || !instance.error.isEmpty()
        || instance.disabled || instance.replayRequired || instance.held() || operationFinished(control->operationRecord))
        return false;
    if (!sameEffectIgnoringLatency(instance.parameters, parameters))
        return false;
    const HostedPlugin::Statistics statistics = instance.plugin->statistics();
    return statistics.status == HostedPlugin::kReady && statistics.faultReason == kNoFault
        && statistics.controlAvailable && !statistics.terminationRequested && instance.plugin->workerSettled();
}

bool isPluginInstanceUnavailable(const PluginInstance &instance)
{
    if (instance.disabled || instance.held())
        return true;
    // Without a worker, only a recorded error makes the instance unavailable; one that has no
    // worker and no error does not trigger a preparation.
    if (!instance.plugin)
        return !instance.error.isEmpty();
    const int status = instance.plugin->status();
    return !instance.plugin->controlAvailable() || isFaultReason(status) || isStalledStatus(status);
}

// Both the recorded fault reason and the current status must be free of a fault. Stalled states
// such as 10 or 13 are not tested here, so they do not by themselves rule out a soft recovery.
bool allowsSoftRecovery(const PluginInstance &instance, const HostedPlugin::Statistics &statistics)
{
    if (!instance.plugin || instance.disabled || instance.held() || isFaultReason(statistics.faultReason))
        return false;
    return !isFaultReason(statistics.status);
}

} // namespace zolv::engine
