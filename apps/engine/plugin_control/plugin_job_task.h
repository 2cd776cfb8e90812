#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

#include <QString>

namespace zolv::engine {

// Where a job's task keeps what outlives the plug-in: the worker program, the run-safety records,
// the disable records and the plug-in state store.
struct PluginJobTaskRoots
{
    QString workerPath;
    QString runSafetyRoot;
    QString quarantineRoot;
    QString stateStoreRoot;
};

// The roots of this user's engine.
PluginJobTaskRoots defaultPluginJobTaskRoots();

// What one job does on its instance's control thread: "prepare" admits a run with its run guard,
// restores the effect's state and starts the isolated plug-in; "pluginParameter" and
// "parameterRefresh" set a parameter and read the snapshot back; "pluginEditor" opens or closes the
// native editor; "pluginStateSave" and "captureState" store the plug-in's state; "reconfigure" and
// "resume". The results go into the job (`succeeded`, `error`, `result` for the worker's metadata,
// `preparedPlugin`, `preparedGuard`, `preparedDisabled`, `stateValue`, `latencyFrames`,
// `tailFrames`); the task boundary sets `finished`. Never touches the runtime. Control thread only.
void runPluginJobTask(PluginJob &job, const PluginJobTaskRoots &roots);

} // namespace zolv::engine
