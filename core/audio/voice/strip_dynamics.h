#pragma once

#include "core/audio/voice/biquad.h"
#include "core/session/settings/voice_chain_settings.h"

#include <array>
#include <cstddef>
#include <limits>

namespace zolv::audio {

using StereoPair = std::array<float, 2>;

// An amplitude that settles a level decision without a logarithm, with the two settings it was
// derived from (NaN until the first use, so that it is derived then).
struct LevelBound {
    float amplitude = 0.0f;
    float fromDb = std::numeric_limits<float>::quiet_NaN();
    float fromWidthDb = std::numeric_limits<float>::quiet_NaN();
};

// Level-dependent stages of a voice channel strip. Each works on one stereo frame in place with
// one detector and one gain for the pair. A default-constructed stage is its reset state; the
// coefficient functions run on every settings change and never touch the audio state.
// Coefficients are computed between frames and the stages processed by the strip's audio thread.

// Expanding gate with side-chain filters, hold and hysteresis.
struct GateStage {
    StereoPair hpMean{};
    StereoPair lpState{};
    float attackCoeff = 0.0f;
    float releaseCoeff = 0.0f;
    float hpCoeff = 0.0f; // 0: side-chain high-pass off
    float lpCoeff = 1.0f; // 1: side-chain low-pass off
    StereoPair sidechain{};
    float envelope = 0.0f;
    float gain = 0.0f; // starts closed
    float holdRemaining = 0.0f;
    bool open = false;
    // An envelope at or above openLevel is surely at or above threshold + knee / 2 (open, no
    // reduction); it is derived from the threshold and knee noted beside it.
    LevelBound openLevel;
};

struct CompressorStage {
    StereoPair hpMean{};
    float hpCoeff = 0.0f;
    StereoPair sidechain{};
    float rmsCoeff = 0.0f;
    float meanSquare = 0.0f;
    float attackCoeff = 0.0f;
    float releaseCoeff = 0.0f;
    double gain = 1.0;
    // A level at or below quietLevel is surely below threshold - knee / 2 (no reduction).
    LevelBound quietLevel;
};

// Sibilance reduction on a glided band-pass, split band or wide band.
struct DeesserStage {
    BiquadSection band{};
    // glideBiquadSectionUnlessResting's record for the band; NaN after any write to it.
    float bandRestFraction = std::numeric_limits<float>::quiet_NaN();
    StereoPair bandOutput{};
    float envelope = 0.0f;
    float attackCoeff = 0.0f;
    float releaseCoeff = 0.0f;
    double gain = 1.0;
    // An envelope at or below quietLevel is surely below threshold - offset (no reduction).
    LevelBound quietLevel;
};

void computeGateCoefficients(GateStage& gate, const session::VoiceChainSettings& settings,
                             int sampleRate) noexcept;
void computeCompressorCoefficients(CompressorStage& compressor,
                                   const session::VoiceChainSettings& settings, int sampleRate) noexcept;
// Writes only the band's target; it glides per frame.
void computeDeesserCoefficients(DeesserStage& deesser, const session::VoiceChainSettings& settings,
                                int sampleRate) noexcept;

// `fade` is the strip's smoothed gate switch.
void processGateStage(GateStage& gate, const session::VoiceChainSettings& settings, float& left,
                      float& right, int sampleRate, float fade) noexcept;

// `fade` is the strip's smoothed compressor switch; `mix` and `makeupGain` its smoothed
// compressorMix and makeupGain. The mix blends compressed and dry; makeup applies to the
// compressed share only.
void processCompressorStage(CompressorStage& compressor, const session::VoiceChainSettings& settings,
                            float& left, float& right, float fade, float mix, float makeupGain) noexcept;

// `fraction` is the band's glide per frame, `offsetDb` is added to the detected level, `fade` is
// the strip's smoothed de-esser switch.
void processDeesserStage(DeesserStage& deesser, const session::VoiceChainSettings& settings,
                         float& left, float& right, float fraction, float offsetDb, float fade) noexcept;

// Block forms: the frame functions above over `frames` frames of planar channels in place, with
// the fades (and the compressor's mix and makeup) given per frame. Each writes the stage's gain
// after every frame to `gains`; the de-esser its band pair of the first `bandFrames` frames to
// `bandOutput` (interleaved). The results are those of the frame functions, bit for bit.
void processGateBlock(GateStage& gate, const session::VoiceChainSettings& settings, float* left, float* right,
                      std::size_t frames, int sampleRate, const float* fade, double* gains) noexcept;
void processCompressorBlock(CompressorStage& compressor, const session::VoiceChainSettings& settings,
                            float* left, float* right, std::size_t frames, const float* fade, const float* mix,
                            const float* makeupGain, double* gains) noexcept;
void processDeesserBlock(DeesserStage& deesser, const session::VoiceChainSettings& settings, float* left,
                         float* right, std::size_t frames, float fraction, float offsetDb, const float* fade,
                         double* gains, float* bandOutput, std::size_t bandFrames) noexcept;

} // namespace zolv::audio
