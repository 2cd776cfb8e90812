#pragma once

#include "core/audio/effect_kernels/voice_module/voice_module.h"

#include "effect_kernels_test_support.h"

// Voice modules for the stage tests.
namespace effects_test {

inline zolv::audio::VoiceModuleHandle makeVoiceModule(std::int32_t type, const zolv::session::VoiceChainSettings& settings = {},
                                                      const zolv::audio::VoiceModuleOptions& options = {}, int rate = kRate)
{
    zolv::audio::VoiceModuleHandle module;
    zolv::audio::createVoiceModule(module, type, settings, rate, options);
    return module;
}

// The module's stage as its concrete type (the caller knows the module's type).
template <typename Stage>
const Stage& stageOf(const zolv::audio::VoiceModule& module)
{
    return static_cast<const Stage&>(module.stage());
}

} // namespace effects_test
