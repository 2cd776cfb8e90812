#pragma once

#include <QString>

namespace zolv::plugins {

// The architecture this build hosts plug-ins for, as scan reports and the plug-in views name it:
// "x64" for x86-64, "ARM64" for 64-bit ARM, otherwise Qt's name of the build's architecture.
QString pluginHostArchitecture();

// The same naming for a given Qt architecture name (QSysInfo::buildCpuArchitecture's words).
QString pluginArchitectureName(const QString &buildCpuArchitecture);

} // namespace zolv::plugins
