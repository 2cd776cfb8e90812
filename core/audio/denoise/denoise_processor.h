#pragma once

#include "core/audio/denoise/denoise_core.h"
#include "core/audio/denoise/rate_adapter.h"
#include "core/session/settings/denoise_settings.h"

#include <cstddef>
#include <memory>

namespace zolv::audio {

// The self-contained denoiser behind the "denoise" and "oss.denoise" effects and the tuning
// analysis: the 48000 Hz core, run directly at 48000 Hz and through the rate adapter at 44100 and
// 96000 Hz, with statistics of the aligned dry and the output signal.
// Created, destroyed and asked for its timing on the control side; configured, processed, reset and
// read by the one audio thread that runs it.
class DenoiseProcessor {
public:
    enum CreateError : int {
        CreateOk = 0,
        CreateUnsupportedSampleRate = 1,
        CreateInvalidSettings = 2,
        CreateOutOfMemory = 3,
    };

    struct Statistics {
        DenoisePair inputPeak{};
        DenoisePair inputRms{};
        DenoisePair outputPeak{};
        DenoisePair outputRms{};
        float reductionDb = 0.0f;
    };

    // Null with the error code set when the rate is not 44100, 48000 or 96000 (1), the settings are
    // out of range (2) or memory runs out (3).
    static std::unique_ptr<DenoiseProcessor> create(const session::DenoiseSettings& settings, int sampleRate,
                                                    int* errorCode = nullptr);
    ~DenoiseProcessor();

    // New settings for a live processor; values out of range are clamped, never refused.
    void configure(const session::DenoiseSettings& settings) noexcept;

    // Denoises one pair in place; returns the dry pair aligned with the output.
    DenoisePair processFrame(float& left, float& right) noexcept;

    void reset() noexcept;
    void resetStatistics() noexcept;
    Statistics statistics() const noexcept;

    // The last removed pair (dry minus output) at the processor's own rate.
    DenoisePair removedComponent() const noexcept;
    // The louder channel's last voice probability, 0..1.
    float voiceProbability() const noexcept;
    // Whether the output is meaningful: one core latency processed (and, through the rate adapter,
    // one analysis window plus the filter centre buffered) since creation or reset.
    bool isReady() const noexcept;
    int analysisWindowFrames() const noexcept;
    int processingLatencyFrames() const noexcept;
    int tailFrames() const noexcept;
    std::size_t memoryBytes() const noexcept;

    const session::DenoiseSettings& settings() const noexcept { return settings_; }

private:
    explicit DenoiseProcessor(int sampleRate);

    std::unique_ptr<DenoiseCore> core_;
    std::unique_ptr<RateAdapter> adapter_;
    session::DenoiseSettings settings_;
    int sampleRate_ = 0;
    DenoisePair inputPeak_{};
    DenoisePair outputPeak_{};
    std::array<double, 2> inputSquares_{};
    std::array<double, 2> outputSquares_{};
    std::uint64_t statisticsCount_ = 0;
};

// Brings settings into the processor's ranges: strength 0..1 (non-finite 1), residual attenuation
// 0..12 dB (non-finite 0), a mode other than 0 or 1 becomes 0.
session::DenoiseSettings clampDenoiseSettings(session::DenoiseSettings settings) noexcept;

} // namespace zolv::audio
