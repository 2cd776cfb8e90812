#pragma once

#include <cstddef>
#include <cstdint>

// Rates, sizes and limits of the built-in effect kernels, in one place.
namespace zolv::audio {

// Sample rates every effect kernel accepts at creation.
inline constexpr int kEffectMinSampleRate = 8000;
inline constexpr int kEffectMaxSampleRate = 96000;
inline constexpr const char* kEffectSampleRateError = "effect sample rate must be 8000..96000";

// Level meters: 300 ms one-pole mean square and peak decay.
inline constexpr float kMeterSeconds = 0.3f;

// Stereo processor: output correlation over the last 50 ms, reported once 32 frames are in.
inline constexpr int kCorrelationWindowDivisor = 20; // floor(fs / 20) frames
inline constexpr std::uint64_t kCorrelationMinimumFrames = 32;
inline constexpr double kCorrelationSilencePower = 1e-12; // per frame

// Soft clipper: windowed-sinc interpolation over 65 input frames at 1, 2, 4 or 8 times the rate.
inline constexpr int kSoftClipHalfTaps = 32;
inline constexpr int kSoftClipPhaseTaps = 2 * kSoftClipHalfTaps + 1; // 65
inline constexpr int kSoftClipMaxFactor = 8;
inline constexpr int kSoftClipDecimatorTaps = 2 * kSoftClipHalfTaps * kSoftClipMaxFactor + 1; // 513
inline constexpr int kSoftClipLatencyFrames = 2 * kSoftClipHalfTaps;                       // 64
inline constexpr int kSoftClipTailFrames = 128;
inline constexpr std::int32_t kSoftClipSwitchWaitFrames = 128;
inline constexpr float kSoftClipMinCeiling = 1e-6f;
inline constexpr float kSoftClipMaxCeiling = 64.0f;

// Adaptive equaliser.
inline constexpr int kAdaptiveEqAnalysisRate = 50;        // analyses per second
inline constexpr int kAdaptiveEqPitchRate = 12000;        // pitch ring rate before rounding
inline constexpr double kAdaptiveEqPitchSeconds = 0.04;   // pitch ring length
inline constexpr double kAdaptiveEqMinPitchHz = 80.0;     // longest lag r / 80
inline constexpr double kAdaptiveEqMaxPitchHz = 800.0;    // shortest lag r / 800 (at least 2)
inline constexpr double kAdaptiveEqVoicedCorrelation = 0.65;
inline constexpr double kAdaptiveEqMinInputPower = 1e-6;  // mean square per analysis block
inline constexpr float kAdaptiveEqMaxBandGainDb = 6.0f;
inline constexpr float kAdaptiveEqMaxBandErrorDb = 12.0f;
inline constexpr float kAdaptiveEqMaxTrimDb = 12.0f;
inline constexpr float kAdaptiveEqMaxTrimStepDb = 6.0f;
inline constexpr double kAdaptiveEqFilterQ = 0.55;
inline constexpr double kAdaptiveEqMaxFilterFraction = 0.4; // filter corners at most 0.4 fs
inline constexpr double kAdaptiveEqLowHz = 300.0;
inline constexpr double kAdaptiveEqMidHz = 1500.0;
inline constexpr double kAdaptiveEqHighHz = 3000.0;
inline constexpr double kAdaptiveEqPitchLowPassHz = 800.0;

// Voice module.
inline constexpr const char* kVoiceModuleSampleRateError = "voice module sample rate";
inline constexpr const char* kVoiceModuleTypeError = "unsupported voice module";
inline constexpr float kVoiceModuleSampleLimit = 64.0f;
inline constexpr float kVoiceModuleMinGateThresholdDb = -80.0f;
inline constexpr float kVoiceModuleMaxGateRatio = 10.0f;
inline constexpr float kVoiceModuleMaxGateRangeDb = 60.0f;
inline constexpr float kVoiceModuleMaxGateAttackMs = 100.0f;
inline constexpr float kVoiceModuleMaxGateHoldMs = 500.0f;
inline constexpr float kVoiceModuleMaxGateReleaseMs = 2000.0f;
inline constexpr float kVoiceModuleMaxModDepthMs = 2.0f;
inline constexpr float kVoiceModuleMinModRateHz = 0.05f;
inline constexpr float kVoiceModuleMaxModRateHz = 2.0f;
inline constexpr float kVoiceModuleDefaultModRateHz = 0.3f;
// Filter tails: a band's ringing lasts about 14 Q / (pi f) seconds.
inline constexpr double kVoiceModuleRingingCycles = 14.0;

// De-esser stage.
inline constexpr int kDeesserBandwidthHalvings = 36;
inline constexpr double kDeesserWindowSeconds = 0.005;
inline constexpr double kDeesserDetectorSeconds = 0.001;
inline constexpr int kDeesserDetectorStages = 4;
inline constexpr double kDeesserSilentPower = 1e-16;
inline constexpr double kDeesserChainFloor = 1e-30;
inline constexpr float kDeesserStayOnMarginDb = 3.0f;
inline constexpr float kDeesserQuietEnvelope = 1e-8f;

// Reverb stage: buffers for the largest room (1.45 x 2801 samples at 48 kHz), 2 ms of delay
// modulation and 250 ms of pre-delay.
inline constexpr double kReverbStageLongestLineAt48k = 4061.45;
inline constexpr double kReverbStageModulationSeconds = 0.002;
inline constexpr double kReverbStageMaxPreDelaySeconds = 0.25;
inline constexpr double kReverbStageTailPaddingSeconds = 0.1;
inline constexpr int kReverbStageTailDecays = 3; // three reverb times
inline constexpr double kReverbStageMinModDepth = 1e-6;

} // namespace zolv::audio
