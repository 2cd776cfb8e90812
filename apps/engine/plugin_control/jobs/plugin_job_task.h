#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"
#include "plugins/run_safety/plugin_run_safety.h"

#include <QString>

#include <functional>
#include <memory>

namespace zolv::engine {

// Where a job's task keeps what outlives the plug-in: the worker program, the run-safety records,
// the disable records, the plug-in state store and the scan cache (which vouches for a module
// before it runs).
struct PluginJobTaskRoots
{
    QString workerPath;
    QString runSafetyRoot;
    QString quarantineRoot;
    QString stateStoreRoot;
    QString scanCacheRoot;
};

// A prepare refused because the scan cache does not vouch for the module; a finished scan that
// found the module usable prepares the instance again.
inline QString pluginUnscannedMessage()
{
    return QStringLiteral("插件尚未通过扫描验证；保留状态并临时输出干声，请先扫描插件");
}

// The roots of this user's engine.
PluginJobTaskRoots defaultPluginJobTaskRoots();

// What one job does on its instance's control thread: "prepare" runs only a module the scan cache
// vouches for (its current fingerprint and class), then admits a run with its run guard,
// restores the effect's state (with "automaticCapture", first the old plug-in's exit state) and
// starts the isolated plug-in; "duplicateStored" checks the stored state under a guard of its own;
// "pluginParameter" and "parameterRefresh" set a parameter and read the snapshot back;
// "pluginEditor" opens or closes the native editor; "privacyState" stores the exit state,
// "transferState" and a busy "duplicateState" the active snapshot, "pluginStateSave", "captureState"
// and an idle "duplicateState" the captured state; "reconfigure" and "resume". The results go into the job (`succeeded`, `error`, `result` for the worker's metadata,
// `preparedPlugin`, `preparedGuard`, `preparedDisabled`, `stateValue`, `latencyFrames`,
// `tailFrames`); the task boundary sets `finished`. Never touches the runtime. Control thread only.
void runPluginJobTask(PluginJob &job, const PluginJobTaskRoots &roots);

// How a "prepare" admits its run: `PluginRunSafety::acquire`'s arguments (root, request, retry, cancel
// flag, error, mode, startup token, awaiting-revalidation flag).
using PluginRunAdmission = std::function<std::shared_ptr<PluginRunSafety>(
    const QString &, const PluginRunSafety::Request &, bool, const std::uint8_t *, QString &,
    PluginRunSafety::AdmissionMode, const QString &, bool *)>;
// Tests only: the admission replaced (empty: `PluginRunSafety::acquire`). Set before any job runs.
void overridePluginRunAdmission(PluginRunAdmission admission);
// Tests only: called at the end of each prepared plug-in's retirement, on the thread that retired it
// (its control thread), after the plug-in was destroyed. Set before any job runs.
void overridePluginRetirementObserver(std::function<void()> observer);

} // namespace zolv::engine
