#pragma once

#include "core/audio/denoise/denoise_frame_engine.h"
#include "core/audio/voice/dynamic_equaliser.h"
#include "core/audio/voice/strip_dynamics.h"
#include "core/audio/voice/strip_reverb.h"
#include "core/session/settings/voice_chain_settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zolv::audio {

// Peak left, peak right, RMS left, RMS right (linear).
struct StereoMeter {
    float peakLeft = 0.0f;
    float peakRight = 0.0f;
    float rmsLeft = 0.0f;
    float rmsRight = 0.0f;
};

// One stage's meter over a block: input and output levels and the largest gain reduction. The strip
// fills the peaks and the reduction; its owner turns the sums of squares into the RMS values.
struct StripModuleMeter {
    StereoMeter input;
    StereoMeter output;
    float gainReductionDb = 0.0f;
};

// What a module meter accumulates during a block: sums of squares and the lowest applied gain.
struct StripModuleSquares {
    std::array<double, 2> input{};
    std::array<double, 2> output{};
    float lowestGain = 1.0f;
};

enum StripModule : int {
    StripModuleDenoise = 0,
    StripModuleGate = 1,
    StripModuleEqualiser = 2,
    StripModuleCompressor = 3,
    StripModuleDeesser = 4,
    StripModuleReverb = 5,
};
inline constexpr int kStripModuleCount = 6;

// The per-channel processing unit of the microphone voice chain and of the graph stages that embed
// one: denoise (run by the owner before the frame), input gain, gate, six-band dynamic equaliser,
// compressor, de-esser and reverb, with click-free switching of each stage and of the whole strip,
// and per-stage meters for the owner's block reports. About 380 KB: allocate it once, off the audio
// thread, then call VoiceChannelStrip::reset before the first frame.
// Thread use: allocateDenoise and destruction on the control side; reset, updateStripCoefficients,
// processStripDenoise, processStripDenoiseRun, completeHeldDenoiseFrame and processStripFrame on the one audio thread that
// runs the strip.
struct VoiceChannelStrip {
    VoiceChannelStrip();
    ~VoiceChannelStrip();
    VoiceChannelStrip(const VoiceChannelStrip&) = delete;
    VoiceChannelStrip& operator=(const VoiceChannelStrip&) = delete;

    // Clears all audio state (RNNoise states re-initialised, denoise warm-up from the start) and
    // recomputes every coefficient; the smoothed parameters and fades stay as they are.
    void reset(const session::VoiceChainSettings& settings, int sampleRate) noexcept;

    // Snaps the smoothed parameters (the denoise strength included), stage fades and band enable
    // fades to the settings, so that a restart does not glide in from the previous values.
    void snapSmoothing(const session::VoiceChainSettings& settings) noexcept;

    // Allocates and initialises the two RNNoise states and primes the library once per process.
    // The states run on `runner` when given (an owner whose strips share its thread), else on a
    // runner of the strip's own. Throws std::bad_alloc; nothing stays allocated then.
    void allocateDenoise(RnnoiseRunner* runner = nullptr);
    bool hasDenoise() const noexcept { return denoise.stateA != nullptr; }

    DynamicEqualiser equaliser;
    StripReverb reverb;
    GateStage gate;
    CompressorStage compressor;
    DeesserStage deesser;
    std::array<float, 2> eqInput{};  // the equaliser's input and output pairs of the last frame
    std::array<float, 2> eqOutput{};
    std::array<StripModuleMeter, kStripModuleCount> meters{};
    std::array<StripModuleSquares, kStripModuleCount> squares{};
    bool cachedEnabled = false;
    bool cachedReverb = false;
    // Smoothed parameters and stage fades (0..1); the equaliser's fade is equaliser.stageFade.
    float inputGain = 1.0f;
    float makeupGain = 1.0f;
    float reverbMix = 0.0f;
    float compressorMix = 1.0f;
    float stripFade = 1.0f;
    float gateFade = 1.0f;
    float compressorFade = 1.0f;
    float deesserFade = 1.0f;
    float reverbFade = 1.0f;
    float meanVoiceProbability = 0.0f; // of the last denoise frame
    float denoiseStrength = 0.0f;      // smoothed, shared by both channels
    DenoiseFrameEngine denoise;

    // Releases the RNNoise states (the strip then no longer denoises); control side.
    void freeDenoise() noexcept;

private:
    std::unique_ptr<RnnoiseRunner> ownRunner_;
};

// Makes `strip` continue exactly as `source` would: every audio state, smoothed parameter, fade,
// cached switch and meter sum becomes the source's (the denoise engine through
// copyDenoiseFrameEngine). Between frames, on the thread that runs both strips.
void copyStripState(VoiceChannelStrip& strip, const VoiceChannelStrip& source) noexcept;

// Applies a settings change without clearing the audio state. The denoise stage becomes active the
// first time the strip sees `enabled` and `denoise` both set (and has its states); nothing here makes
// it inactive again, so its delay stays in the path and its strength fades to 0 instead.
void updateStripCoefficients(VoiceChannelStrip& strip, const session::VoiceChainSettings& settings,
                             int sampleRate) noexcept;

// The denoise stage on one frame in place; the owner calls it before processStripFrame. An inactive
// stage passes the frame and reports it as the dry pair. With `holdLibraryFrame` a library frame that
// this pair completes waits for completeHeldDenoiseFrame, which the owner calls before the next pair.
void processStripDenoise(VoiceChannelStrip& strip, const session::VoiceChainSettings& settings, float& left,
                         float& right, float fraction, bool holdLibraryFrame = false) noexcept;

// The denoise stage on `count` frames in place (planar), as that many calls of processStripDenoise,
// each frame's dry pair written to stageDry (interleaved) and added to the stage's meters. With
// `holdLastLibraryFrame` only a library frame that the last frame completes waits.
void processStripDenoiseRun(VoiceChannelStrip& strip, const session::VoiceChainSettings& settings, float* left,
                            float* right, float* stageDry, std::uint64_t count, float fraction,
                            bool holdLastLibraryFrame) noexcept;

// Runs the library frame processStripDenoise held, if any, and takes its voice probability.
void completeHeldDenoiseFrame(VoiceChannelStrip& strip) noexcept;

// One frame through gain, gate, equaliser, compressor, de-esser and reverb. `fraction` is the
// owner's per-frame smoothing; a nonzero `force` processes the frame also when the strip is
// switched off and faded out. Outputs are finite and within ±64, except in the bypass, which
// passes the gain-scaled input.
void processStripFrame(VoiceChannelStrip& strip, const session::VoiceChainSettings& settings, float inLeft,
                       float inRight, float* outLeft, float* outRight, int sampleRate, float fraction,
                       int force) noexcept;

// Frames processStripBlock takes at a time.
inline constexpr std::size_t kStripBlockFrames = 256;

// What processStripBlock records per frame for its owner, each where a pointer is given: the
// equaliser's input and output pairs and the de-esser's band pair of the first `captureFrames`
// frames (interleaved), and the lowest compressor gain as the listener hears it (the running
// minimum is lowered in place).
struct StripBlockTaps {
    float* eqInput = nullptr;
    float* eqOutput = nullptr;
    float* deessBand = nullptr;
    std::size_t captureFrames = 0;
    float* lowestCompressorGain = nullptr;
};

// Up to kStripBlockFrames frames of planar channels in place through the strip, each stage over the
// whole block in turn: the results, meters and state are those of processStripFrame (without
// force) frame after frame, bit for bit.
void processStripBlock(VoiceChannelStrip& strip, const session::VoiceChainSettings& settings, float* left,
                       float* right, std::size_t frames, int sampleRate, float fraction,
                       const StripBlockTaps& taps) noexcept;

// Zeroes the stage meters and their sums (the owner does so at the start of each block).
void clearStripMeters(VoiceChannelStrip& strip) noexcept;

// Adds one frame's input and output pairs to a module meter (peaks and sums of squares) and keeps
// the lowest applied gain. The strip meters its five stages; the owner meters the denoise module.
void recordStripMeter(VoiceChannelStrip& strip, int module, const std::array<float, 2>& input,
                      const std::array<float, 2>& output, float appliedGain = 1.0f) noexcept;

// Completes the module meters of a block of `frames` frames: the input meters of the stages after
// the gate from the outputs of the stages before, RMS from the sums of squares and the largest
// reduction in positive dB from the lowest applied gain (1e-9 floor).
void finishStripMeters(VoiceChannelStrip& strip, std::uint64_t frames) noexcept;

} // namespace zolv::audio
