#pragma once

#include "core/audio/effect_kernels/voice_module/voice_module_stage.h"
#include "core/audio/voice/strip_dynamics.h"

#include <array>

namespace zolv::audio {

// Type 0: downward expander with side-chain filters, hold and hysteresis; the strip's gate rule
// with a gliding mix weight standing for the switch. Starts closed after a reset.
class VoiceGateStage final : public VoiceModuleStage {
public:
    void update(VoiceModuleContext& context) noexcept override;
    void reset(VoiceModuleContext& context) noexcept override;
    float processFrame(const VoiceModuleContext& context, float& left, float& right) noexcept override;

    const GateStage& gate() const { return m_gate; }
    float mix() const { return m_mix; }

private:
    GateStage m_gate;
    float m_mix = 0.0f;
};

// Type 2: feed-forward compressor with peak or RMS detection (the louder channel's mean square),
// side-chain high-pass, soft knee, parallel mix and makeup, optionally automatic: half the
// reduction a full-scale level would get is made up.
class VoiceCompressorStage final : public VoiceModuleStage {
public:
    void update(VoiceModuleContext& context) noexcept override;
    void reset(VoiceModuleContext& context) noexcept override;
    float processFrame(const VoiceModuleContext& context, float& left, float& right) noexcept override;

    double gain() const { return m_gain; }

private:
    std::array<float, 2> m_highPassMean{};
    std::array<float, 2> m_highPassed{};
    std::array<float, 2> m_meanSquare{};
    double m_gain = 1.0;
    float m_attackCoeff = 0.0f;
    float m_releaseCoeff = 0.0f;
    float m_highPassCoeff = 0.0f;
    float m_meanSquareCoeff = 0.0f;
    float m_largerMeanSquare = 0.0f;
    float m_mix = 1.0f;
    float m_makeup = 1.0f;
    float m_active = 0.0f;
};

// The compressor's effective linear makeup: makeupGain, times 10^(R0 / 40) with automatic makeup,
// R0 being the soft-knee reduction at 0 dBFS.
float compressorMakeupGain(const session::VoiceChainSettings& settings, const VoiceModuleOptions& options) noexcept;

} // namespace zolv::audio
