#pragma once

#include <cstdint>

// The module types of the library: type ids, the LSP plug-in each stands for, and the LV2 module
// that hosts it in this build.

namespace zolv::lsp {

struct ModuleType {
    const char *typeId;
    const char *pluginId;        // LSP's plug-in identifier
    const char *hostedPluginId;  // the LV2 module that provides it here
    std::uint32_t bandLimit;     // > 0: only bands 0 .. bandLimit-1 of the hosted module are exposed
};

// Number of rows in the listed type table (the ducking type is not listed), and of all types.
inline constexpr std::uint32_t kListedTypeCount = 6;
inline constexpr std::uint32_t kModuleTypeCount = kListedTypeCount + 1;

// Row index of the listed table, or null past its end.
const ModuleType *listedType(std::uint32_t index);

// Any type id that can be created or described: the listed ones and "oss.duck"; null otherwise.
const ModuleType *findModuleType(const char *typeId);

// Position of a type among all kModuleTypeCount types (listed rows first, then the ducking type).
std::uint32_t moduleTypeSlot(const ModuleType &type);

} // namespace zolv::lsp
