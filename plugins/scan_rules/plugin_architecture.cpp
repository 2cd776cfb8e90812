/*
 * Translates Qt's architecture names into those normalizeScanResult compares; unknown names pass
 * through unchanged, and the host's name reflects the build, not the machine it runs on.
 */
#include "plugins/scan_rules/plugin_architecture.h"

#include <QSysInfo>

namespace zolv::plugins {

QString pluginArchitectureName(const QString &buildCpuArchitecture)
{
    if (buildCpuArchitecture == QLatin1String("x86_64"))
        return QStringLiteral("x64");
    if (buildCpuArchitecture == QLatin1String("arm64") || buildCpuArchitecture == QLatin1String("aarch64"))
        return QStringLiteral("ARM64");
    return buildCpuArchitecture;
}

QString pluginHostArchitecture()
{
    return pluginArchitectureName(QSysInfo::buildCpuArchitecture());
}

} // namespace zolv::plugins
