#pragma once

#include "core/audio/effect_kernels/voice_module/voice_module_options.h"
#include "core/session/settings/voice_chain_settings.h"

#include <cstdint>

namespace zolv::audio {

// The voice chain's normalisation at the sample rate, then the voice module's narrower gate
// limits (threshold at least -80 dB, ratio at most 10, range at most 60 dB, attack at most
// 100 ms, hold at most 500 ms, release at most 2000 ms). Any thread; allocates nothing.
void normaliseVoiceModuleSettings(session::VoiceChainSettings& settings, std::int32_t sampleRate) noexcept;

// Non-finite depth becomes 0 and rate 0.3 Hz; depth is held within 0..2 ms and rate within
// 0.05..2 Hz. The flags stay as they are.
VoiceModuleOptions normaliseVoiceModuleOptions(VoiceModuleOptions options) noexcept;

} // namespace zolv::audio
