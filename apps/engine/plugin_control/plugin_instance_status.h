#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"
#include "plugins/isolation/isolated_plugin.h"

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>

namespace zolv::engine {

// What the plug-in part of the state reads of the runtime.
struct PluginStatusInputs
{
    const QJsonObject *document = nullptr;
    const PluginInstanceMap *instances = nullptr;
    QJsonObject scan;
    bool workerAvailable = false;
    bool captureBusy = false;
    QString captureOperation;
    QString inspectedEffectId;
    QSet<QString> pluginViewIds;
    std::uint64_t sessionGeneration = 0;
    // Audio runs, is not stopping and the user's emergency mute is off.
    bool audioActive = false;
    // One statistics snapshot of a plug-in; unset: the isolated plug-in's own, or what a hosted
    // plug-in reports of itself.
    std::function<plugins::IsolatedPlugin::Statistics(const HostedPlugin &plugin)> statisticsOf;
};

// The state's "plugins" object: {"available", "scan", "instances", "captureBusy",
// "captureOperation"}, one entry of "instances" per "vst3" effect of the document and per instance,
// the effects of the sound-effect copies that cannot play marked. Main thread; reads only.
QJsonObject pluginInstanceStatus(const PluginStatusInputs &inputs);

// The text the user sees for a plug-in fault by its code (4, 5, 6, 11, 12, 13); empty for others.
QString pluginFaultText(std::uint32_t code);

} // namespace zolv::engine
