#pragma once

#include "lib/dsp-modules/zolv_lsp.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <map>

// The module descriptor catalog: one JSON entry per oss.* module type (display name, version,
// flags and one parameter descriptor per parameter), six of them read from the DSP-module
// library's descriptors, "oss.reverb" and "oss.denoise" from fixed tables, with the product's own
// defaults laid over the library's. Built once per process; any thread.

namespace zolv::session {

// The library's five descriptor functions, as the catalog reads them. The catalog is built from
// the library's own functions; tests build entries from a table of their own.
struct ModuleDescriptorSource {
    std::uint32_t (*count)(const char *typeId);
    std::int32_t (*parameter)(const char *typeId, std::uint32_t index, zolv_lsp_descriptor *record);
    const char *(*item)(const char *typeId, std::uint32_t index, std::uint32_t item);
    std::uint32_t (*kind)(const char *typeId, std::uint32_t index);
    const char *(*unitName)(std::uint32_t unit);
};

// The DSP-module library's own descriptor functions.
const ModuleDescriptorSource &libraryDescriptorSource();

// The entries of the eight oss.* module types by type id, each as moduleDescriptorCatalog builds
// it from the library (an empty entry kept as it is). The process-wide catalog is this map.
std::map<QString, QJsonObject> buildModuleDescriptorCatalog();

// A copy of the entry of one oss.* module type from the process-wide catalog, which the first call
// builds; an empty object for any other id.
QJsonObject cachedModuleDescriptorCatalog(const QString &typeId);

// Builds the entry of one oss.* module type from the given descriptor functions; an empty object
// for any other id, and when a descriptor cannot be read. A library-described type of which the
// library knows no parameter (its module is not installed) gets an entry without parameters that
// is marked unavailable.
QJsonObject moduleDescriptorCatalog(const QString &typeId,
                                    const ModuleDescriptorSource &source = libraryDescriptorSource());

// The product's defaults of a type, keyed by upstream port id; empty for the types without any.
QJsonObject moduleDefaultOverrides(const QString &typeId);

} // namespace zolv::session
