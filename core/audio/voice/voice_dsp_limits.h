#pragma once

#include <cstddef>
#include <cstdint>

// Sizes, limits and floors of the voice DSP kernels, in one place.
namespace zolv::audio {

// States whose magnitude falls below this are flushed to zero (kept out of the denormal range).
inline constexpr float kDenormalFlushLevel = 1e-20f;
// Floors under logarithms so that silence gives finite levels.
inline constexpr float kAmplitudeFloor = 1e-9f;
inline constexpr float kPowerFloor = 1e-18f;
// Level decisions skip the logarithm for amplitudes this many dB clear of the boundary: far more
// than the rounding of 20 log10 in single precision (below 1e-4 dB over the whole range).
inline constexpr double kLevelDecisionMarginDb = 0.01;

// Per-frame processors hold their samples within ±64 (non-finite samples become 0).
inline constexpr float kSampleLimit = 64.0f;

// Parameter glide and stage fades: 8 ms one-pole smoothing.
inline constexpr float kSmoothingSeconds = 0.008f;

// Biquad sections.
inline constexpr int kBiquadCoefficientCount = 5;
inline constexpr int kBiquadChannelCount = 2;
inline constexpr std::uint32_t kBiquadMaxType = 6;
inline constexpr int kBiquadMinSampleRate = 8000;
inline constexpr int kBiquadMaxSampleRate = 96000;

// Six-band dynamic equaliser.
inline constexpr int kEqSectionsPerBand = 4;
inline constexpr std::int32_t kEqCrossfadeFrames = 256;
inline constexpr std::int32_t kEqSlopePerSection = 12; // dB per octave of one cut section
inline constexpr double kEqButterworthReferenceQ = 0.707;
inline constexpr float kEqDetectorSmoothingSeconds = 0.01f;
inline constexpr float kEqOffsetActiveDb = 1e-5f; // an offset above this keeps the detector running
inline constexpr std::uint32_t kEqRedesignIntervalMask = 15; // dynamic bands redesign every 16 frames
inline constexpr std::int32_t kEqMaxDynamicType = 2;        // bell and shelves carry a gain

// Strip reverb.
inline constexpr int kReverbLineCount = 8;
inline constexpr std::size_t kReverbLineSize = 8192;
inline constexpr std::uint64_t kReverbLineMask = kReverbLineSize - 1;
inline constexpr std::uint64_t kReverbMaxDelay = kReverbLineSize - 1;
inline constexpr int kReverbTapCount = 4;
inline constexpr int kReverbAllpassCount = 4;
inline constexpr std::size_t kReverbAllpassSize = 1024;
inline constexpr std::uint64_t kReverbMaxAllpassLength = kReverbAllpassSize - 1;
inline constexpr std::int32_t kReverbLineFadeFrames = 256;
inline constexpr float kReverbIdleFade = 1e-5f; // at or below this the stage does nothing
inline constexpr float kReverbLineClamp = 64.0f;
inline constexpr int kReverbReferenceRate = 48000;

// True-peak limiter.
inline constexpr int kOversampling = 4;
inline constexpr int kInterpolatorTaps = 33;
inline constexpr int kDecimatorTaps = 129;
inline constexpr std::size_t kOversampledRingSize = 2048;
inline constexpr std::uint64_t kOversampledRingMask = kOversampledRingSize - 1;
inline constexpr std::int32_t kMaxLimiterLookahead = 2047; // oversampled samples
inline constexpr std::size_t kLimiterBaseDelaySize = 640;
// Frames of filter delay in the limited path: half the interpolator plus half the decimator.
inline constexpr int kLimiterFilterLatencyFrames = 32;
// Frames the true-peak limiter filters side by side at most.
inline constexpr std::uint64_t kTruePeakSpanFrames = 64;
inline constexpr float kLimiterCeilingMargin = 0.9440609f; // -0.5 dB below the ceiling

} // namespace zolv::audio
