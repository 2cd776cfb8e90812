#pragma once

#include "core/audio/effect_kernels/effect_constants.h"
#include "core/audio/effect_kernels/voice_module/voice_module_stage.h"
#include "core/audio/voice/biquad.h"

#include <array>
#include <cstdint>

namespace zolv::audio {

// Type 3: de-esser. A band-pass side-chain around deessHz finds sibilance; the reduction from the
// band level either takes the reduced part of the band out of the signal (split mode) or turns
// the whole signal down (wide mode). With deessRelative the threshold follows the wide-band
// level; with deessDetectorGate as well, it reduces only while a band-to-wide-band power
// detector reports sibilance (5 ms windows, an off-hold of one window and envelope re-bases).
class VoiceDeesserStage final : public VoiceModuleStage {
public:
    void update(VoiceModuleContext& context) noexcept override;
    void reset(VoiceModuleContext& context) noexcept override;
    float processFrame(const VoiceModuleContext& context, float& left, float& right) noexcept override;
    double tailFrames(const VoiceModuleContext& context) const noexcept override;
    std::array<float, 2> bandSample() const noexcept override { return m_band; }

    const BiquadSection& bandFilter() const { return m_filter; }
    double gain() const { return m_gain; }
    bool detected() const { return m_detected; }

private:
    // Sums and peaks of one 5 ms detector window (wide band, sibilance band).
    struct Window {
        double wideSum = 0.0;
        double bandSum = 0.0;
        float widePeak = 0.0f;
        float bandPeak = 0.0f;
        std::int32_t frames = 0;
    };

    void clearDetector() noexcept;
    // One detector step; `reducing` says the band is over the threshold this frame.
    void detect(float wide, float band, bool reducing) noexcept;
    float relativeOffsetDb() const noexcept;

    BiquadSection m_filter{};
    std::array<float, 2> m_band{};
    double m_gain = 1.0;
    float m_attackCoeff = 0.0f;
    float m_releaseCoeff = 0.0f;
    float m_bandEnvelope = 0.0f;
    float m_wideEnvelope = 0.0f;
    float m_active = 0.0f;
    float m_relative = 0.0f;

    Window m_current;
    Window m_previous;
    std::array<double, kDeesserDetectorStages> m_wideChain{};
    std::array<double, kDeesserDetectorStages> m_bandChain{};
    double m_detectorCoeff = 0.0;
    std::int32_t m_windowFrames = 1;
    std::int32_t m_offHold = 0;
    std::int32_t m_rebaseCount = 0;
    float m_onRatio = 1.0f;
    float m_stayOnRatio = 1.0f;
    bool m_detectorGate = false;
    bool m_detected = true;
};

// Band-pass target of the de-esser: the bandwidth form of the peaking/band-pass design at
// `centreHz` for `octaves`, its alpha refined by bisection (36 halvings) wherever the realised
// digital bandwidth would exceed the requested one (near Nyquist). Peak gain 1 at the centre.
BiquadCoefficients deesserBandPass(double centreHz, double octaves, int sampleRate) noexcept;

} // namespace zolv::audio
