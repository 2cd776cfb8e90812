#include "lib/dsp-modules/module_types.h"

#include <array>
#include <cstring>

namespace zolv::lsp {

namespace {

// The 8-band parametric equaliser is not in this LSP release; its 16-band sibling serves with
// bands 8 to 15 hidden and switched off.
constexpr std::uint32_t kEqualizerBands = 8;

// The listed rows in table order, then the compressor with an external sidechain, which only the
// engine's ducking stage uses.
constexpr std::array<ModuleType, kModuleTypeCount> kModuleTypes = {{
    {"oss.autogain", "autogain_stereo", "autogain_stereo", 0},
    {"oss.equalizer", "para_equalizer_x8_stereo", "para_equalizer_x16_stereo", kEqualizerBands},
    {"oss.compressor", "compressor_stereo", "compressor_stereo", 0},
    {"oss.deesser", "deesser_stereo", "deesser_stereo", 0},
    {"oss.limiter", "limiter_stereo", "limiter_stereo", 0},
    {"oss.matcher", "matcher_stereo", "matcher_stereo", 0},
    {"oss.duck", "sc_compressor_stereo", "sc_compressor_stereo", 0},
}};

} // namespace

const ModuleType *listedType(std::uint32_t index)
{
    return index < kListedTypeCount ? &kModuleTypes[index] : nullptr;
}

const ModuleType *findModuleType(const char *typeId)
{
    if (typeId == nullptr)
        return nullptr;
    for (const ModuleType &type : kModuleTypes) {
        if (std::strcmp(type.typeId, typeId) == 0)
            return &type;
    }
    return nullptr;
}

std::uint32_t moduleTypeSlot(const ModuleType &type)
{
    return static_cast<std::uint32_t>(&type - kModuleTypes.data());
}

} // namespace zolv::lsp
