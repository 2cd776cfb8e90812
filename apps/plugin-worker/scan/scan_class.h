#pragma once

#include "apps/plugin-worker/hosting/class_info.h"
#include "apps/plugin-worker/hosting/plugin_factory.h"

#include <QJsonObject>

// One factory class of a module under scan, described as a scan report class object. Main thread.
namespace zolv::plugin::scan {

// The class object of an accepted class: created through a plug-in provider, read, offered the
// 48 kHz 32-bit setup (never activated) and destroyed again before it returns. A class that cannot
// be set up or has no audio processor is described with "usable" false and its "error". Throws
// ScanLimitBroken as audioBusesToJson and parametersToJson do.
QJsonObject scanClass(const hosting::PluginFactory &factory, const hosting::ClassInfo &classInfo);

} // namespace zolv::plugin::scan
