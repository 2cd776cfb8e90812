#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

#include <QJsonObject>

#include <cstdint>

namespace zolv::engine {

// What an enable switch of a hosted plug-in reads of its instances. Main thread (the plug-in
// control threads only write the atomics these read).

// The instance can take the switch without a state hand-over: a ready, settled worker with its
// control idle (at most a parameter refresh of this generation running), its editor closed, no
// fault, hold, recovery or replay pending, and the parameters `parameters` of the effect.
bool isReadyForEnableSwitch(const PluginInstance &instance, const QJsonObject &parameters,
                            std::uint64_t pluginGeneration);

// The instance cannot serve an enable as it is: disabled, held, a worker that crashed, was
// cancelled, lost its history, its transport or its control, or no worker but a recorded error.
bool isPluginInstanceUnavailable(const PluginInstance &instance);

// Whether a new worker may be prepared by a soft recovery of the old one (no crash of any kind).
bool allowsSoftRecovery(const PluginInstance &instance, const HostedPlugin::Statistics &statistics);

} // namespace zolv::engine
