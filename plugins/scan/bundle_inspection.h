#pragma once

// The pre-scan look at a module's files: which platform and processor its binaries are for. It
// fails open: a file it cannot read or a layout it does not know passes the module on to the scan.
#include <QFileDevice>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace zolv::engine {

// Empty when nothing speaks against scanning the module, else an "architecture" or
// "unsupported-platform" scan failure. `hostArchitecture` is "x64" on this build.
QJsonObject inspectPluginBundle(const QString &modulePath, const QString &hostArchitecture);
// The "architecture" failure naming the plug-in's architectures and the host's.
QJsonObject architectureMismatch(const QString &hostArchitecture, const QString &pluginArchitectures);

// The machine of an ELF shared object ("x64", "x86", "arm64", "ARM"), or empty.
QString elfArchitecture(const QString &path);
// The COFF machine of a PE image ("x86", "x64", "ARM64EC", "arm64"), or empty.
QString peMachineArchitecture(const QString &path);
// The architectures of a thin or fat Mach-O bundle or library, or empty.
QStringList machOArchitectures(const QString &path);
std::int32_t machOHeaderCpuType(QFileDevice &file, std::uint64_t offset, std::uint64_t sliceSize);
QString machOCpuTypeName(std::int32_t cpuType);
// The architectures of the first Mach-O file among a folder's first 32 files.
QStringList machOBundleArchitectures(const QString &folder);

} // namespace zolv::engine
