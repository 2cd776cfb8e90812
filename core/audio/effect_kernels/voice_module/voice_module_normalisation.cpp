/*
 * Holds voice module settings and options within the limits this module supports. Settings are
 * changed in place, after the voice chain's own normalisation, while options are corrected on a
 * copy and returned.
 */
#include "core/audio/effect_kernels/voice_module/voice_module_normalisation.h"

#include "core/audio/effect_kernels/effect_constants.h"
#include "core/session/settings/mix_settings_normalisation.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

void normaliseVoiceModuleSettings(session::VoiceChainSettings& settings, std::int32_t sampleRate) noexcept
{
    session::normaliseVoiceChainSettings(settings, sampleRate);
    // These lines each tighten one side only, so the opposite bounds are whatever the chain
    // normalisation above has set.
    settings.gateThresholdDb = std::max(settings.gateThresholdDb, kVoiceModuleMinGateThresholdDb);
    settings.gateRatio = std::min(settings.gateRatio, kVoiceModuleMaxGateRatio);
    settings.gateRangeDb = std::min(settings.gateRangeDb, kVoiceModuleMaxGateRangeDb);
    settings.gateAttackMs = std::min(settings.gateAttackMs, kVoiceModuleMaxGateAttackMs);
    settings.gateHoldMs = std::min(settings.gateHoldMs, kVoiceModuleMaxGateHoldMs);
    settings.gateReleaseMs = std::min(settings.gateReleaseMs, kVoiceModuleMaxGateReleaseMs);
}

VoiceModuleOptions normaliseVoiceModuleOptions(VoiceModuleOptions options) noexcept
{
    // The finite checks come before the clamps because std::clamp returns a NaN unchanged. An
    // infinite depth therefore becomes 0, not the maximum.
    if (!std::isfinite(options.reverbModDepthMs))
        options.reverbModDepthMs = 0.0f;
    if (!std::isfinite(options.reverbModRateHz))
        options.reverbModRateHz = kVoiceModuleDefaultModRateHz;
    options.reverbModDepthMs = std::clamp(options.reverbModDepthMs, 0.0f, kVoiceModuleMaxModDepthMs);
    options.reverbModRateHz = std::clamp(options.reverbModRateHz, kVoiceModuleMinModRateHz, kVoiceModuleMaxModRateHz);
    return options;
}

} // namespace zolv::audio
