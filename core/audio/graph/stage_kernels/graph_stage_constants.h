#pragma once

#include <cstddef>
#include <cstdint>

// Limits, defaults and sizes of the graph's mix duck stage and linear-phase equaliser, in one place.
namespace zolv::audio {

// Sample rates the graph's own stages accept.
inline constexpr std::int32_t kGraphStageMinSampleRate = 8000;
inline constexpr std::int32_t kGraphStageMaxSampleRate = 96000;

// ---- Mix duck stage ----

// Accepted ranges of the duck settings (create refuses values outside them, configure clamps).
inline constexpr float kDuckThresholdMinDb = -60.0f;
inline constexpr float kDuckThresholdMaxDb = 0.0f;
inline constexpr float kDuckAttenuationMinDb = -30.0f;
inline constexpr float kDuckAttenuationMaxDb = 0.0f;
inline constexpr float kDuckAttackMinMs = 1.0f;
inline constexpr float kDuckAttackMaxMs = 200.0f;
inline constexpr float kDuckHoldMinMs = 0.0f;
inline constexpr float kDuckHoldMaxMs = 2000.0f;
inline constexpr float kDuckReleaseMinMs = 20.0f;
inline constexpr float kDuckReleaseMaxMs = 3000.0f;
inline constexpr float kDuckHysteresisMinDb = 0.0f;
inline constexpr float kDuckHysteresisMaxDb = 12.0f;
inline constexpr float kDuckSidechainHighPassMinHz = 0.0f;
inline constexpr float kDuckSidechainHighPassMaxHz = 1000.0f;

// What configure puts in place of a non-finite value.
inline constexpr float kDuckDefaultThresholdDb = -32.0412f;   // 20 log10 0.025
inline constexpr float kDuckDefaultAttenuationDb = -10.4576f; // 20 log10 0.3
inline constexpr float kDuckDefaultAttackMs = 15.0f;
inline constexpr float kDuckDefaultHoldMs = 200.0f;
inline constexpr float kDuckDefaultReleaseMs = 350.0f;
inline constexpr float kDuckDefaultHysteresisDb = 3.0f;
inline constexpr float kDuckDefaultSidechainHighPassHz = 0.0f;

// The detector's resting threshold and attenuation (linear) before the first configure.
inline constexpr float kDuckRestThreshold = 0.025f;
inline constexpr float kDuckRestAttenuation = 0.3f;

// Voice decision with hysteresis: on at or above, off below.
inline constexpr float kDuckVoiceOnProbability = 0.6f;
inline constexpr float kDuckVoiceOffProbability = 0.4f;

// Sidechain samples are held within ±8 before detection.
inline constexpr float kDuckSidechainLimit = 8.0f;
// Time constant of the per-channel mean-square smoothing.
inline constexpr float kDuckSmoothingSeconds = 0.01f;
// Level floors under the meters' logarithms.
inline constexpr double kDuckLevelFloor = 1e-9;
inline constexpr float kDuckSilentDetectorDb = -180.0f;

// Soft-knee computer: knee width and slope of the reduction above the threshold.
inline constexpr float kDuckKneeHalfWidthDb = 3.0f;
inline constexpr float kDuckKneeSlope = 0.75f;
// A block's smallest gain below this counts as ducking.
inline constexpr float kDuckTriggeredGain = 0.999f;

// The library engine: one block of at most this many frames, and its work buffer layout.
inline constexpr std::uint32_t kDuckMaxBlockFrames = 1024;
inline constexpr std::size_t kDuckBlockSamples = 2 * kDuckMaxBlockFrames;
inline constexpr std::size_t kDuckWorkBufferFloats = 3 * kDuckBlockSamples;
inline constexpr const char *kDuckLibraryType = "oss.duck";
// Fixed port values of the library compressor.
inline constexpr float kDuckPortSidechainExternal = 2.0f;
inline constexpr float kDuckPortSourceLouder = 5.0f;
inline constexpr float kDuckPortRatio = 4.0f;
inline constexpr float kDuckPortMakeup = 1.0f;
inline constexpr float kDuckPortKnee = 0.7079458f; // -3 dB as a linear gain
inline constexpr float kDuckPortReactivityMs = 10.0f;

// ---- Linear-phase equaliser ----

// Band limits the design accepts.
inline constexpr double kLinearEqMinFrequencyHz = 20.0;
inline constexpr double kLinearEqMaxFrequencyHz = 20000.0;
inline constexpr double kLinearEqMaxFrequencyRatio = 0.45; // of the sample rate
inline constexpr double kLinearEqMinQ = 0.1;
inline constexpr double kLinearEqMaxQ = 18.0;
inline constexpr double kLinearEqMaxGainDb = 18.0;
inline constexpr std::uint32_t kLinearEqMaxBandType = 5;

// Accuracy of a designed kernel against the biquad cascade, and the level floors of the check.
inline constexpr double kLinearEqErrorLimitDb = 0.195;
inline constexpr double kLinearEqCheckFloorDb = -80.0;
inline constexpr double kLinearEqMagnitudeFloor = 1e-12;

// The response the effect timing report publishes: gains at 20 x 1000^(i / 127) Hz, i = 0..127.
inline constexpr std::size_t kLinearEqReportPoints = 128;
inline constexpr double kLinearEqReportLowestHz = 20.0;
inline constexpr double kLinearEqReportSpan = 1000.0;

// Kernel lengths tried: 2049, then 2N - 1 up to the largest.
inline constexpr std::size_t kLinearEqFirstTaps = 2049;
inline constexpr std::size_t kLinearEqLargestTaps = 524289;

// Test grid: logarithmic and linear points up to 0.499 fs, and points around each band.
inline constexpr double kLinearEqGridTopRatio = 0.499;
inline constexpr double kLinearEqGridLowestHz = 0.25;
inline constexpr int kLinearEqLogPoints = 4097;
inline constexpr int kLinearEqLinearPoints = 2049;
inline constexpr int kLinearEqBandStepsEachSide = 256;
inline constexpr double kLinearEqBandStepFraction = 1.0 / 64.0; // of the bandwidth f0 / Q

// Convolver: a head of 256-frame partitions, and for long kernels a tail of 2048-frame ones.
inline constexpr std::size_t kLinearEqHeadBlock = 256;
inline constexpr std::size_t kLinearEqTailBlock = 2048;
inline constexpr std::size_t kLinearEqTailFromTaps = 16385;
inline constexpr std::size_t kLinearEqHeadTapsWithTail = kLinearEqTailBlock;
inline constexpr double kLinearEqCrossfadeSeconds = 0.008;
// Memory reported for the fixed parts, in bytes: the object with its head, and the tail.
inline constexpr std::uint64_t kLinearEqFixedBytes = 68448;
inline constexpr std::uint64_t kLinearEqTailFixedBytes = 549120;

} // namespace zolv::audio
