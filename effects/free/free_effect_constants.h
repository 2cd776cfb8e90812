#pragma once

#include <cstdint>

// Fixed numbers of the free built-in effects, in one place.
namespace zolv::freefx {

// Every free kernel runs at exactly these rates.
inline constexpr int kSupportedRates[] = {44100, 48000, 96000};
inline constexpr const char *kUnsupportedRateText = "free effects require 44.1/48/96 kHz";

// Parameter glides are 8 ms one-pole smoothers; filter and delay changes crossfade over
// sampleRate / 125 frames (8 ms).
inline constexpr double kSmoothingSeconds = 0.008;
inline constexpr int kCrossfadeDivisor = 125;

// Filter memories and feedback states below this magnitude are flushed to zero.
inline constexpr double kFlushLevel = 1e-30;

// Equaliser bank: eight bands of up to four second-order sections.
inline constexpr int kEqualizerBandCount = 8;
inline constexpr int kSectionsPerBand = 4;
inline constexpr int kSlopePerSection = 12; // dB per octave of one cut section
inline constexpr std::int32_t kEqualizerMaxType = 5;
inline constexpr double kEqualizerMinHz = 20.0;
inline constexpr double kEqualizerMaxHz = 20000.0;
inline constexpr double kEqualizerMaxGainDb = 18.0;
inline constexpr double kEqualizerMinQ = 0.1;
inline constexpr double kEqualizerMaxQ = 18.0;
inline constexpr double kButterworthQ = 0.7071067811865476;
inline constexpr double kDefaultBandHz = 1000.0;
// Highest band frequency as a share of the sample rate (also the delay's low-pass limit).
inline constexpr double kMaxFrequencyShare = 0.45;

// Input stage.
inline constexpr float kInputMinGainDb = -60.0f;
inline constexpr float kInputMaxGainDb = 24.0f;
inline constexpr float kInputMinCutoffHz = 20.0f;
inline constexpr float kInputMaxCutoffHz = 300.0f;
inline constexpr float kInputDefaultCutoffHz = 80.0f;

// Voice delay.
inline constexpr float kDelayMinMs = 1.0f;
inline constexpr float kDelayMaxMs = 1500.0f;
inline constexpr float kDelayMaxFeedback = 0.85f;
inline constexpr float kDelayMaxHighpassHz = 1000.0f;
inline constexpr float kDelayMinLowpassHz = 100.0f;
inline constexpr std::int32_t kDelayMaxMode = 2;
// ln(1e-6): the feedback repeats of the tail fall to -120 dB.
inline constexpr double kTailRepeatLogLevel = -13.815510557964274;
inline constexpr double kTailMarginSeconds = 0.1;

// Stereo position.
inline constexpr std::int32_t kMaxPanMode = 1;

bool isSupportedRate(int sampleRate);
// Throws std::invalid_argument with kUnsupportedRateText for any other rate.
void requireSupportedRate(int sampleRate);
// 1 - exp(-1 / (0.008 * sampleRate)).
double smoothingCoefficient(int sampleRate);
// 0 for a non-finite value, otherwise the value clamped to the float range and narrowed.
float toFiniteFloat(double value);
bool isAllowedSlope(std::int32_t slope);

} // namespace zolv::freefx
