#pragma once

#include <cstdint>

// Sizes, rates and fixed coefficients of the noise suppression, in one place.
namespace zolv::audio {

// The library works on frames of 480 samples at 48000 Hz in 16-bit sample scale.
inline constexpr int kRnnoiseFrameSize = 480;
inline constexpr int kRnnoiseSampleRate = 48000;
inline constexpr float kRnnoiseInputScale = 32768.0f;
inline constexpr float kRnnoiseOutputScale = 1.0f / 32768.0f;
// The library's output is bounded before it is mixed; inputs are bounded before the scaling.
inline constexpr float kRnnoiseOutputLimit = 8.0f;
inline constexpr float kDenoiseInputLimit = 8.0f;

// The pinned library build (RNNoise v0.2) answers a frame with audio that lags its input by two
// frames (measured, and checked by the adapter's tests).
inline constexpr int kRnnoiseLibraryDelayFrames = 960;

// The frame engine: a sample waits up to one frame to be handed to the library, whose answer lags
// by kRnnoiseLibraryDelayFrames; the dry ring delays by the same total, so dry and denoised audio
// line up. After a reset the undelayed input fades out, silence follows until the delayed signal
// arrives, then the delayed mix fades in; the warm-up counter saturates at its end.
inline constexpr int kDenoiseLatencyFrames = kRnnoiseFrameSize + kRnnoiseLibraryDelayFrames;
inline constexpr std::uint64_t kDenoiseFadeOutFrames = 240;
inline constexpr std::uint64_t kDenoiseFadeInFrames = 240;
inline constexpr std::uint64_t kDenoiseWarmupEnd = kDenoiseLatencyFrames + kDenoiseFadeInFrames;

// The denoise processor's core always runs at 48000 Hz.
inline constexpr float kDenoiseCoreSmoothing = 0.0026007891f;    // 8 ms at 48000 Hz
inline constexpr float kDenoiseSingingStrength = 0.7f;           // share of the strength in mode 1
inline constexpr float kDenoisePreserveNaturalDepth = 0.25f;     // strength given up while voiced
inline constexpr float kDenoiseHighBandSplit = 0.40761518f;      // one-pole, about 4000 Hz
inline constexpr float kDenoiseHighBandWeight = 0.5f;
inline constexpr float kDenoiseMaxResidualAttenuationDb = 12.0f;
inline constexpr float kDenoiseResidualVoiceThreshold = 0.1f;
inline constexpr std::int32_t kDenoiseResidualHoldFrames = 14400; // 300 ms
inline constexpr float kDenoiseResidualRise = 0.020617843f;      // about 1 ms
inline constexpr float kDenoiseResidualFall = 0.00010418892f;    // about 200 ms
inline constexpr float kDenoiseResidualSnap = 2e-6f;
// Declared tail: at 48000 Hz the latency plus 8192 frames; through the rate adapter its latency
// plus 8320 core frames at the native rate plus 128 frames.
inline constexpr std::uint32_t kDenoiseTailBeyondLatency = 8192;
inline constexpr std::uint32_t kDenoiseTailCoreFrames = 8320;
inline constexpr std::uint32_t kDenoiseTailPadFrames = 128;
inline constexpr int kDenoiseAnalysisWindowDivisor = 50; // fs / 50 frames

// The rate adapter around the 48000 Hz core.
inline constexpr int kRateAdapterTaps = 256;
inline constexpr int kRateAdapterPhases = 256; // table rows 0..256
inline constexpr int kRateAdapterHistory = 256;
inline constexpr int kRateAdapterInputRing = 8;
inline constexpr double kRateAdapterCutoff = 0.94;
inline constexpr double kRateAdapterFilterCentre = 128.0;
// Core latency plus the up filter's centre, at 48000 Hz.
inline constexpr double kRateAdapterCoreDelay = kDenoiseLatencyFrames + kRateAdapterFilterCentre;
inline constexpr double kRateAdapterPositionLimit = 0.999999999999;

} // namespace zolv::audio
