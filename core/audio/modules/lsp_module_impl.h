#pragma once

#include "core/audio/modules/lsp_library.h"
#include "core/audio/modules/lsp_module.h"
#include "core/audio/modules/lsp_module_constants.h"
#include "core/audio/modules/lsp_state_blob.h"

#include <array>

// The private block of LspModule, shared by the files that implement it by area (running,
// saved state, matcher learning).

namespace zolv::opensource {

struct LspModule::Impl {
    Impl(std::string type, std::vector<LspParameterValue> parameters, QByteArray state, const LspLibrary &lib)
        : initialParameters(std::move(parameters)), initialState(std::move(state)), typeId(std::move(type)),
          library(&lib)
    {
    }

    bool isMatcher() const { return typeId == kMatcherTypeId; }
    std::uint32_t maxBlock() const { return static_cast<std::uint32_t>(format.maxBlockFrames); }

    // A new library instance of the module's type in the current format; empty when refused.
    LspInstance createInstance() const;
    // Reads latency and tail from the running instance and counts a change.
    void updateTiming();
    // One block of the maximum size from the input scratch buffer into the output one.
    bool processScratchBlock(zolv_lsp_instance *handle);
    // A silent block, then a reset: the instance has applied its settings and dropped the history.
    bool prime(zolv_lsp_instance *handle, bool clearOutput);

    // A matcher profile of an instance; false when its two reads disagree or it is too large.
    bool readProfile(zolv_lsp_instance *handle, std::uint32_t index, LspProfileRecord &profile) const;
    bool installProfile(zolv_lsp_instance *handle, std::uint32_t index, const LspProfileRecord &profile) const;

    std::vector<LspParameterValue> initialParameters;
    QByteArray initialState;
    std::string typeId;
    const LspLibrary *library;
    LspInstance instance;
    zolv::modules::ModuleFormat format{48000, 2, 512};
    zolv::modules::ModuleTiming timing{};
    std::array<float, 2 * kLspMaxBlockFrames> input{};
    std::array<float, 2 * kLspMaxBlockFrames> output{};
    std::array<float, 2 * kLspMaxBlockFrames> sidechain{};
};

} // namespace zolv::opensource
