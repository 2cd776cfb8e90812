#pragma once

#include "core/audio/voice/voice_channel_strip.h"
#include "core/session/settings/voice_chain_settings.h"

#include <array>
#include <cstdint>

namespace zolv::audio {

inline constexpr int kVoiceChainBusCount = 4;
inline constexpr std::uint64_t kVoiceChainCaptureFrames = 1024;

enum VoiceChainSource : int {
    VoiceChainSourceMic = 0,
    VoiceChainSourceMusic = 1,
    VoiceChainSourceSystem = 2,
    VoiceChainSourceEffects = 3,
};
inline constexpr int kVoiceChainSourceCount = 4;

// One bus's levels over the last processed block: the four sources as they enter the mix, the
// output as written, gain reductions (positive dB), the strip's six module meters, the dynamic
// equaliser offsets, the 4x oversampled true peak and the denoiser's voice probability.
struct VoiceChainMeterBlock {
    std::array<StereoMeter, kVoiceChainSourceCount> sources{};
    StereoMeter output{};
    float compressorReductionDb = 0.0f;
    float limiterReductionDb = 0.0f;
    float duckReductionDb = 0.0f;
    std::array<StripModuleMeter, kStripModuleCount> modules{};
    std::array<float, session::kEqualizerBandCount> eqDynamicDb{};
    std::array<float, 2> truePeak{};
    float gateReductionDb = 0.0f;
    float deessReductionDb = 0.0f;
    float denoiseSpeechProbability = 0.0f;
};

// The first 1024 frames of the last block of four signals of one bus, interleaved stereo.
struct VoiceChainCapture {
    using Buffer = std::array<float, 2 * kVoiceChainCaptureFrames>;
    std::uint64_t frameCount = 0;
    Buffer eqInput{};
    Buffer eqOutput{};
    Buffer deessBand{};
    Buffer output{};
};

// Empties a capture in place (it is 32 KB: no temporaries on the audio thread's stack).
inline void clearVoiceChainCapture(VoiceChainCapture& capture) noexcept
{
    capture.frameCount = 0;
    capture.eqInput.fill(0.0f);
    capture.eqOutput.fill(0.0f);
    capture.deessBand.fill(0.0f);
    capture.output.fill(0.0f);
}

} // namespace zolv::audio
