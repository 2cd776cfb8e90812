#pragma once

#include "core/session/settings/mix_settings.h"

#include <cstdint>

// Brings settings received from elsewhere into the ranges the voice chain can run with: a
// non-finite number takes its fallback, a number out of range is clamped and the codes are
// reduced to those the chain knows. Allocates nothing and takes no lock, so the audio thread
// may call it on the copy it received.

namespace zolv::session {

// Normalises one target in place, its voice block included, for the given sample rate.
void normaliseMixTargetSettings(MixTargetSettings &target, std::int32_t sampleRate);

// Normalises one voice block in place. Limits that follow the sample rate (0.45 fs for the
// filter frequencies) are computed from sampleRate; the denoiser runs only at 48000 Hz.
void normaliseVoiceChainSettings(VoiceChainSettings &settings, std::int32_t sampleRate);

} // namespace zolv::session
