/*
 * Holds the compile-time values of the Smart Voice stages, grouped by stage. As inline constexpr
 * values they can be included in many sources without a separate definition, and the integers can
 * size arrays. Some are computed from others, such as the de-esser bin count from its frame size,
 * and follow by themselves. Others are plain literals tied to a neighbour, such as the bin
 * numerators that contain that frame size, and have to be changed along with it.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Sizes, limits and time constants of the Smart Voice package, in one place.
namespace zolv::audio {

// Every stage keeps its samples finite and within this magnitude.
inline constexpr float kSmartVoiceSampleLimit = 64.0f;
// Filter outputs below this are used as 0.
inline constexpr double kSmartVoiceFlushLevel = 1e-30;
// Parameter glides and the notch crossfade: 8 ms.
inline constexpr double kSmartVoiceGlideSeconds = 0.008;
// 1/√2, the Q at which a second-order low-pass or high-pass has a maximally flat passband and is 3
// dB down at its cutoff.
inline constexpr double kButterworthQ = 0.7071067811865475;

// Resonance suppressor.
inline constexpr int kResonanceMinRate = 8000;
inline constexpr int kResonanceMaxRate = 96000;
inline constexpr int kResonanceMaxQuality = 2;
inline constexpr int kResonanceReferenceRate = 48000;
// Indexed by quality, so its length has to stay kResonanceMaxQuality + 1. The sizes hold at the
// reference rate; frameSizeFor scales them for other rates.
inline constexpr std::array<int, 3> kResonanceBaseFrameSizes{512, 1024, 2048};
// Doubling starts here, so every frame size is a power of two as long as this is one.
inline constexpr int kResonanceMinFrameSize = 128;
inline constexpr int kResonanceSlotCount = 8;
// The first and last points sit on the two ends of the range, which leaves 127 steps between them.
inline constexpr int kResonanceDisplayPoints = 128;
inline constexpr int kResonanceMaxPeaks = 64;
inline constexpr std::array<int, 6> kResonanceNeighbourOffsets{3, 4, 6, 9, 13, 17};
// Keeps log10 away from 0. It corresponds to -240 dB, which the display then clamps to its -120 dB
// floor.
inline constexpr double kResonanceMagnitudeFloor = 1e-12;
inline constexpr double kResonanceMedianFloor = 1e-7;
inline constexpr double kResonanceActivePower = 1e-8;
inline constexpr double kResonanceNodePeakShare = 0.001; // of the loudest bin, in node mode
inline constexpr double kResonanceMinProminenceDb = 4.0;
inline constexpr double kResonanceMinPeakLevelDb = -70.0;
inline constexpr double kResonanceLowestPeakHz = 80.0;
inline constexpr double kResonanceHighestPeakHz = 18000.0;
// Below about 44444 Hz this share gives the top of the display; above that the fixed ceiling is
// lower and wins.
inline constexpr float kResonanceUpperShareOfRate = 0.45f;
inline constexpr float kResonanceDisplayCeilingHz = 20000.0f;
inline constexpr float kResonanceDisplayFloorHz = 20.0f;
inline constexpr double kResonanceSpectrumFloorDb = -120.0;
inline constexpr double kResonanceSpectrumCeilingDb = 12.0;
inline constexpr double kResonanceAverageSeconds = 0.25;
// The fall is linear in dB, so a peak 24 dB above the present level needs two seconds to come down
// to it.
inline constexpr double kResonancePeakFallDbPerSecond = 12.0;
inline constexpr double kResonanceNodeBiasLimitDb = 24.0;
inline constexpr double kResonanceSlotGainFloor = 1e-6;
// Compared with a linear depth between dry and filtered signal, not with a dB value.
inline constexpr float kResonanceDepthFloor = 1e-8f;
inline constexpr double kResonanceCutScale = 0.5 / 10.0;   // dB of cut per dB of excess, per unit strength
inline constexpr double kResonanceMaxCutPerStrength = 1.2; // dB
inline constexpr double kResonanceVoiceGuardPerStrength = 0.1;
inline constexpr double kResonanceThresholdBaseDb = 3.0;
inline constexpr double kResonanceThresholdPerSelectivity = 0.9;
inline constexpr double kResonanceQPerSharpness = 1.6;
inline constexpr double kResonanceQBase = 2.0;
inline constexpr double kResonanceMinQ = 3.0;
inline constexpr double kResonanceMaxQ = 18.0;
// A ratio of 2^0.08, about 1.057: from 1000 Hz it reaches to about 1057 Hz.
inline constexpr double kResonanceSlotReuseOctaves = 0.08;
inline constexpr double kResonanceKeepOctaves = 0.01;
inline constexpr double kResonanceKeepQ = 0.03;
inline constexpr double kResonanceLowestF0Hz = 80.0;
inline constexpr double kResonanceHighestF0Hz = 800.0;
inline constexpr int kResonanceHarmonicDivisors = 8;
inline constexpr int kResonanceHighestHarmonic = 20;
inline constexpr double kResonanceHarmonicTolerance = 0.025; // of f0
inline constexpr double kResonanceHarmonicBinTolerance = 0.75; // of a bin
inline constexpr int kResonanceHarmonicMinScore = 3; // a voice needs more peaks than this on one f0
// In whole seconds; tailFrames turns it into 192000 frames at 48000 Hz.
inline constexpr int kResonanceTailSeconds = 4;

// Tone equaliser.
inline constexpr int kToneRefreshesPerSecond = 200;
inline constexpr float kToneMaxGainDb = 6.0f;
inline constexpr float kToneMinSlew = 0.01f;
inline constexpr float kToneMaxSlew = 1.0f;
inline constexpr double kToneLowShelfHz = 300.0;
inline constexpr double kTonePeakHz = 1500.0;
inline constexpr double kToneHighShelfHz = 3000.0;
inline constexpr double kToneQ = 0.55;

// Level stage.
inline constexpr double kLevelMeanSquareSeconds = 0.4;
// A mean square, so 1e-8 is -80 dB; read as an amplitude the same number would be -160 dB.
inline constexpr double kLevelMinMeanSquare = 1e-8;
inline constexpr float kLevelMinTargetDb = -36.0f;
inline constexpr float kLevelMaxTargetDb = -9.0f;
inline constexpr float kLevelMaxBoostLimitDb = 6.0f;
inline constexpr float kLevelMaxCutLimitDb = 12.0f;
inline constexpr float kLevelMinSpeed = 0.1f;
inline constexpr float kLevelMaxSpeed = 3.0f;

// Spectral de-esser.
inline constexpr int kDeesserFrameSize = 1024;
inline constexpr int kDeesserHop = 256;
// A real transform of 1024 samples has 513 distinct bins, 0 to 512, counting both DC and the
// half-rate bin.
inline constexpr int kDeesserBinCount = kDeesserFrameSize / 2 + 1;
// Dividing by the sample rate turns this into a bin number: at 48000 Hz it gives 53.3, and the
// high numerator gives 256.
inline constexpr int kDeesserLowBinNumerator = 2560000;   // 2500 Hz × 1024
inline constexpr int kDeesserHighBinNumerator = 12288000; // 12000 Hz × 1024
// One below the half-rate bin, 512.
inline constexpr int kDeesserHighestBin = 511;
inline constexpr double kDeesserBroadbandShare = 0.3; // largest bin of broadband energy stays below
inline constexpr double kDeesserMinBandPower = 1e-5;
inline constexpr double kDeesserMinHighPower = 1e-7;
inline constexpr double kDeesserPowerFloor = 1e-12;
inline constexpr double kDeesserPowerSeconds = 0.003;
inline constexpr double kDeesserAttackSeconds = 0.002;
inline constexpr double kDeesserReleaseSeconds = 0.08;
inline constexpr double kDeesserRatioOffsetDb = 6.0;
inline constexpr double kDeesserSplitQ = 0.707;
inline constexpr float kDeesserMinFrequencyHz = 2500.0f;
inline constexpr float kDeesserMaxFrequencyHz = 12000.0f;
// The share is a tighter bound than the 12000 Hz maximum only at rates under 30000 Hz.
inline constexpr float kDeesserMaxShareOfRate = 0.4f;
inline constexpr float kDeesserMinWidth = 0.5f;
inline constexpr float kDeesserMaxWidth = 4.0f;
inline constexpr float kDeesserMaxReductionDb = 6.0f;
// For a nominal 6000 Hz the two factors give 9000 Hz and 4200 Hz.
inline constexpr float kDeesserRetuneHigh = 1.5f; // of the nominal frequency
inline constexpr float kDeesserRetuneLow = 0.7f;
inline constexpr float kDeesserInitialCentroidHz = 6000.0f;

// Multiband compressor.
inline constexpr int kCompressorMaxBands = 4;
// Neighbouring bands share one split point, so there is one fewer than there are bands.
inline constexpr int kCompressorCrossovers = kCompressorMaxBands - 1;
inline constexpr float kCompressorMinCrossoverHz = 30.0f;
inline constexpr float kCompressorMaxCrossoverShare = 0.4f;
inline constexpr float kCompressorCrossoverSpacing = 1.3f;
inline constexpr double kCompressorLevelFloor = 1e-12;

// Convolution engine and denoise model runner.
inline constexpr int kConvolutionMinRate = 8000;
inline constexpr int kConvolutionMaxRate = 192000;
inline constexpr int kConvolutionMinPartition = 32;
inline constexpr int kConvolutionMaxPartition = 1024;
inline constexpr std::size_t kDenoiseBlockFrames = 480;
// Eight blocks of 480 make 3840 frames, twice the 1920 that the four latency blocks add up to.
inline constexpr std::size_t kDenoiseRingBlocks = 8;
inline constexpr std::uint64_t kDenoiseLatencyBlocks = 4;

// Processor and module.
inline constexpr int kProcessorDryRingFrames = 128;
// Lies within the partition limits of 32 to 1024 given above.
inline constexpr int kProcessorPartitionFrames = 128;
// Picks the first base size: frames of 512 at 44100 and 48000 Hz, and 1024 at 96000 Hz.
inline constexpr int kProcessorResonanceQuality = 0;
inline constexpr std::uint32_t kProcessorDenoiseLatency = 3360;
inline constexpr float kProcessorMaxPreDelayMs = 250.0f;
// Rounded to eight digits, so it does not compare equal to kButterworthQ.
inline constexpr double kProcessorDampingQ = 0.70710678;
inline constexpr float kProcessorDampingIdentityShare = 0.45f; // of the rate
// A twentieth of a second at any rate, such as 2400 frames at 48000 Hz.
inline constexpr int kProcessorConvolutionTailDivisor = 20;    // rate / 20 frames of decay margin
inline constexpr float kProcessorMaxBoostDb = 6.0f;
inline constexpr float kProcessorMaxCutDb = 12.0f;
inline constexpr float kProcessorDeesserFrequencyHz = 6000.0f;
inline constexpr float kProcessorDeesserWidth = 3.0f;
inline constexpr float kProcessorToneTiltDb = 2.0f;

} // namespace zolv::audio
