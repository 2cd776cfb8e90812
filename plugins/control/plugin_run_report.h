#pragma once

#include "plugins/isolation/isolated_plugin.h"

#include <QJsonObject>

namespace zolv::plugins {

// The run report: how one run of an isolated plug-in stood, from one statistics snapshot, as the
// 20-member object the run guard keeps as the run's evidence (a stored format: keys, types and status
// names do not change). Pure; any thread.
QJsonObject pluginRunStatusJson(const IsolatedPlugin::Statistics &statistics);

// The report's name of a status code; a code above 13 reads "history-invalidated".
QString pluginRunStatusName(std::uint32_t status);

} // namespace zolv::plugins
