#pragma once

#include "core/audio/graph/stage_kernels/duck/duck_settings.h"
#include "core/audio/voice/duck_envelope.h"

#include <array>
#include <cstdint>
#include <memory>

struct zolv_lsp_instance;

namespace zolv::audio {

// What the duck of the inspected mix reports for one block.
struct DuckMeters {
    float sidechainPeakL = 0.0f;
    float sidechainPeakR = 0.0f;
    float sidechainRmsL = 0.0f;
    float sidechainRmsR = 0.0f;
    float detectorDb = kDuckSilentDetectorDb;
    float reductionDb = 0.0f;
    float voiceProbability = 0.0f;
    std::uint8_t voiceAvailable = 0;
    std::uint8_t triggered = 0;
};

// Result codes of DuckStage::create.
enum DuckStageResult : std::int32_t {
    DuckStageCreated = 0,
    DuckStageBadSampleRate = 1,
    DuckStageBadSettings = 2,
    DuckStageUnavailable = 3, // out of memory, or the library compressor could not be made or run
};

// The gain computer of a mix that ducks: from the trigger channel's frames (and its per-frame voice
// probability, where it has one) it gives one gain per frame that the graph multiplies into every
// send marked as a duck target. It runs either frame by frame on the built-in duck detector (or, in
// mode 1, on its own soft-knee computer), or block by block on the DSP-module library's sidechain
// compressor, fed a constant 1.0 so that its output is its gain.
//
// Threads: create and destruction on the thread that builds or frees the graph. Every other call
// comes from the thread that processes the graph (configure also during a take-over, between
// blocks); none of them allocates, locks or waits.
class DuckStage {
public:
    // Null on failure, with the reason in `result` (a DuckStageResult) when given.
    static std::unique_ptr<DuckStage> create(const DuckSettings &settings, std::int32_t sampleRate,
                                             std::int32_t *result = nullptr);
    ~DuckStage();
    DuckStage(const DuckStage &) = delete;
    DuckStage &operator=(const DuckStage &) = delete;

    // Applies new settings to the running stage; the current gain carries on. A change of mode
    // clears the holds and the trigger.
    void configure(const DuckSettings &settings) noexcept;
    // Back to rest (gain 1) with the stored settings.
    void reset() noexcept;
    // Clears the meters; called before each block.
    void beginBlock() noexcept;
    // The gain of one frame on the built-in engine. `quiet` keeps the trigger from triggering; a
    // voice probability outside 0..1 (the caller passes -1) means none is known.
    float processFrame(float left, float right, bool quiet, float voiceProbability) noexcept;
    // One gain per frame for a whole block. `frames` (interleaved stereo) and `voiceProbabilities`
    // may be null. False, writing nothing, for more than 1024 frames or a null `gains`, and false
    // when the library refuses the block; the caller then abandons the graph block.
    bool processBlock(const float *frames, const float *voiceProbabilities, bool quiet, float *gains,
                      std::uint32_t count) noexcept;
    // The block's meters, with the sidechain RMS worked out.
    const DuckMeters &meters() noexcept;
    // The last sidechain frame after the high-pass, on the built-in engine (left, right).
    std::array<float, 2> sidechainDisplay() const noexcept { return display_; }

    const DuckSettings &settings() const noexcept { return settings_; }
    bool usesLibrary() const noexcept { return library_ != nullptr; }
    double currentGain() const noexcept { return detector_.gain; }

private:
    DuckStage(const DuckSettings &settings, std::int32_t sampleRate) noexcept;

    void restDetector() noexcept;
    void applyLibraryPorts() noexcept;
    // Decides the gain of one frame with the soft-knee computer (mode 1).
    void softKneeStep(bool allowed) noexcept;
    bool processLibraryBlock(const float *frames, const float *voiceProbabilities, bool quiet,
                             float *gains, std::uint32_t count) noexcept;
    void updateVoiceFlag(float probability) noexcept;

    zolv_lsp_instance *library_ = nullptr;
    std::unique_ptr<float[]> work_; // constant input, sidechain, output; library engine only
    DuckEnvelope detector_;
    DuckSettings settings_;
    std::int32_t sampleRate_;
    bool voice_ = false;
    std::array<float, 2> display_{};
    std::array<float, 2> channelMeanSquares_{};
    DuckMeters meters_;
    double sumSquaresL_ = 0.0;
    double sumSquaresR_ = 0.0;
    std::uint64_t blockFrames_ = 0;
    std::int32_t softKneeHold_ = 0;
    std::int32_t softKneeHoldLength_ = 0;
};

} // namespace zolv::audio
