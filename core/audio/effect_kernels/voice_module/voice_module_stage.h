#pragma once

#include "core/audio/effect_kernels/voice_module/voice_module_options.h"
#include "core/audio/voice/voice_dsp_limits.h"
#include "core/session/settings/voice_chain_settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace zolv::audio {

// What a voice module shares with its stage: the normalised settings and options, the rate, the
// 8 ms smoothing fraction and the compressor's makeup gain.
struct VoiceModuleContext {
    session::VoiceChainSettings settings;
    VoiceModuleOptions options;
    int sampleRate = 48000;
    float smoothing = 0.0f; // 1 - exp(-1 / (fs x 0.008))
    float makeupGain = 1.0f; // the compressor's effective linear makeup; 1 for other stages
};

// The one stage a voice module holds. A stage glides an active weight towards 1 while the
// module's `enabled` and the stage's own switch are on, else towards 0, so that a switched-off
// stage fades out and keeps running. Called by the module's owner thread only.
class VoiceModuleStage {
public:
    virtual ~VoiceModuleStage() = default;

    // Recomputes coefficients from the context's settings, keeping the signal state. May set the
    // context's makeup gain.
    virtual void update(VoiceModuleContext& context) noexcept = 0;
    // Back to the state at creation with the context's settings, coefficients included.
    virtual void reset(VoiceModuleContext& context) noexcept = 0;
    // One frame in place (samples within +-64); returns the frame's gain reduction in dB.
    virtual float processFrame(const VoiceModuleContext& context, float& left, float& right) noexcept = 0;
    // How long the stage rings after its input stops, in frames (before rounding up).
    virtual double tailFrames(const VoiceModuleContext&) const noexcept { return 0.0; }
    // The last frame's sibilance band (de-esser only).
    virtual std::array<float, 2> bandSample() const noexcept { return {0.0f, 0.0f}; }
};

// 1 while the module and the stage switch are both on, else 0.
inline float stageTarget(const session::VoiceChainSettings& settings, bool stageSwitch) noexcept
{
    return settings.enabled && stageSwitch ? 1.0f : 0.0f;
}

// One 8 ms glide step of a stage weight. A weight that has all but reached 0 is set to 0: the
// glide alone would leave it stuck in the denormal range, slow to compute and leaking denormal
// values into silence.
inline float glideWeight(float weight, float target, float smoothing) noexcept
{
    weight += (target - weight) * smoothing;
    return std::fabs(weight) < kDenormalFlushLevel ? 0.0f : weight;
}

// Reduction readout of a gain g applied with weight w: -20 log10(max(1e-9, 1 + (g - 1) w)).
inline float weightedReductionDb(double gain, double weight) noexcept
{
    return static_cast<float>(-20.0 * std::log10(std::max(1e-9, 1.0 + (gain - 1.0) * weight)));
}

} // namespace zolv::audio
