#pragma once

#include "core/audio/effect_kernels/voice_module/voice_module_stage.h"
#include "core/audio/voice/dynamic_equaliser.h"

#include <cstdint>

namespace zolv::audio {

// Type 1: the six-band static and dynamic equaliser of the voice strip, run on the module's own
// record with the stage's active weight as the strip's equaliser switch. No gain reduction is
// reported.
class VoiceEqualiserStage final : public VoiceModuleStage {
public:
    void update(VoiceModuleContext& context) noexcept override;
    void reset(VoiceModuleContext& context) noexcept override;
    float processFrame(const VoiceModuleContext& context, float& left, float& right) noexcept override;
    double tailFrames(const VoiceModuleContext& context) const noexcept override;

    const DynamicEqualiser& equaliser() const { return m_equaliser; }

private:
    DynamicEqualiser m_equaliser;
};

// Static magnitude response in dB of a voice module equaliser built from these settings (as the
// module normalises them at that rate), at one frequency: the product over the six bands of
// 1 + (H - 1) x band fade x stage switch, dynamic offsets left out. Frequencies beyond half the
// rate count as half the rate. 0 for a rate outside 8000..96000 Hz or a non-finite frequency.
// Any thread; allocates nothing.
float voiceEqualizerResponseDb(const session::VoiceChainSettings& settings, std::int32_t sampleRate,
                               double frequencyHz) noexcept;

} // namespace zolv::audio
