#pragma once

#include "core/audio/denoise/denoise_constants.h"
#include "core/audio/denoise/rnnoise_adapter.h"

#include <array>
#include <cstdint>

namespace zolv::audio {

using DenoisePair = std::array<float, 2>;

// Feeds RNNoise from a live stereo stream one sample pair at a time: collects a frame per channel,
// hands it to the library when full, plays the answer one frame later, keeps the input delayed by
// the same latency as the dry signal, and mixes dry and denoised by a strength per channel. After
// a clear the undelayed input fades out, then the delayed mix fades in (the warm-up). While both
// channels carry identical frames only state A runs; the first frame that differs gives state B a
// byte copy of A and both run from then on.
// The owner (a voice channel strip or the denoise processor) holds the states and the runner and
// drives the engine from its one audio thread; clearing happens between frames on that thread.
struct DenoiseFrameEngine {
    using Frame = std::array<float, kRnnoiseFrameSize>;
    using DryRing = std::array<float, kDenoiseLatencyFrames>;

    std::array<Frame, 2> inputFrame{};  // scaled input being collected, left and right
    std::array<Frame, 2> outputFrame{}; // the library's answer to the previous frame
    std::array<DryRing, 2> dryDelay{};  // unscaled input
    DenoisePair dryOut{};               // delayed dry pair of the last sample, warm-up weighted
    std::uint64_t framePos = 0;
    std::uint64_t dryPos = 0;
    std::uint64_t warmup = 0; // pairs since the clear, saturating at kDenoiseWarmupEnd
    bool active = false;
    bool channelsIdentical = true;
    RnnoiseState* stateA = nullptr;
    RnnoiseState* stateB = nullptr;
    RnnoiseRunner* runner = nullptr;
    DenoisePair voiceProbability{}; // of state A and state B, last frame
    float meanVoiceProbability = 0.0f;
    std::uint64_t completedFrames = 0; // since the clear
    bool frameHeld = false;            // a completed frame waits for completeHeldFrame

    // An owner whose engines carry the same input (the voice chain's buses all take the one
    // microphone) lets one follow another: while `following` is set, a frame that completes with
    // the same bytes the leader has just completed from the same state takes the leader's answer
    // and states instead of running the library again. The first frame that differs, or that the
    // leader did not complete first, ends the following for good; the owner sets it again only
    // right after clearing both engines together.
    const DenoiseFrameEngine* leader = nullptr;
    bool following = false;
};

// Clears frames, rings, positions and probabilities, sets the warm-up counter and marks the
// channels identical. The owner re-initialises the RNNoise states itself.
void clearDenoiseFrameEngine(DenoiseFrameEngine& engine, std::uint64_t warmup) noexcept;

// Makes `engine` continue exactly as `source` would: its stream position, rings and the contents
// of its library states become the source's. The states' storage, the runner and the following
// links stay the engine's own.
void copyDenoiseFrameEngine(DenoiseFrameEngine& engine, const DenoiseFrameEngine& source) noexcept;

// One active sample pair in place, mixed with the given per-channel strengths (0 passes the
// delayed dry signal). Updates dryOut. Runs the library when a frame completes, unless
// `holdCompletedFrame` is set: then the frame waits for completeHeldFrame, which the owner must call
// before the next pair (the answer is first played by the next pair).
void runDenoiseFrameEngine(DenoiseFrameEngine& engine, float& left, float& right, float strengthLeft,
                           float strengthRight, bool holdCompletedFrame = false) noexcept;

// `count` pairs in place (planar), pair j mixed with strength[j] on both channels, as that many
// calls of runDenoiseFrameEngine; each pair's dryOut goes to dryPairs (interleaved). With
// `holdLastCompletedFrame` only a frame that the last pair completes is held.
void runDenoiseFrameEngineRun(DenoiseFrameEngine& engine, float* left, float* right, const float* strength,
                              float* dryPairs, std::uint64_t count, bool holdLastCompletedFrame) noexcept;

// Runs the library on the frame runDenoiseFrameEngine held, if any.
void completeHeldFrame(DenoiseFrameEngine& engine) noexcept;

} // namespace zolv::audio
