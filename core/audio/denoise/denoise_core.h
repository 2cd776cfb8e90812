#pragma once

#include "core/audio/denoise/denoise_frame_engine.h"
#include "core/session/settings/denoise_settings.h"

#include <memory>

namespace zolv::audio {

// The 48000 Hz core of the denoise processor: the frame engine with per-channel strengths (scaled
// down in singing mode, lowered while voiced with preserveNatural), restoration of the removed
// band above about 4 kHz (preserveHigh) and a gate that lowers the residual between words.
// Created on the control side (it owns its RNNoise runner and two states); configured, processed
// and reset by the one audio thread that runs the processor.
class DenoiseCore {
public:
    // Allocates the runner and the two states, primes the library once per process and starts
    // in the reset state. Throws std::bad_alloc.
    DenoiseCore();
    ~DenoiseCore();
    DenoiseCore(const DenoiseCore&) = delete;
    DenoiseCore& operator=(const DenoiseCore&) = delete;

    // `settings` must already be within range (the processor clamps them).
    void configure(const session::DenoiseSettings& settings) noexcept;

    // One pair at 48000 Hz, finite and within ±8; returns the output pair.
    DenoisePair process(DenoisePair input) noexcept;

    // Back to the state after construction: frames, rings and states cleared, warm-up complete.
    void reset() noexcept;

    const DenoisePair& removed() const noexcept { return removed_; }
    const DenoisePair& alignedDry() const noexcept { return engine_.dryOut; }
    const DenoisePair& voiceProbabilities() const noexcept { return engine_.voiceProbability; }
    std::uint64_t processedFrames() const noexcept { return processedFrames_; }

private:
    void updateResidualGate(int channel, float& sample) noexcept;

    std::unique_ptr<RnnoiseRunner> runner_;
    RnnoiseState* stateA_ = nullptr;
    RnnoiseState* stateB_ = nullptr;
    DenoiseFrameEngine engine_;
    session::DenoiseSettings settings_;
    float coreStrength_ = 0.0f;
    float attenuationGain_ = 1.0f;
    DenoisePair strength_{};
    float highBandWeight_ = 0.0f;
    DenoisePair highBandLowPass_{};
    DenoisePair removed_{};
    DenoisePair residualGain_{1.0f, 1.0f};
    std::array<std::int32_t, 2> residualHold_{kDenoiseResidualHoldFrames, kDenoiseResidualHoldFrames};
    std::uint64_t processedFrames_ = 0;
};

} // namespace zolv::audio
