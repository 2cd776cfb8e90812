#pragma once

#include <cstddef>
#include <cstdint>

// Fixed numbers of the spectral voice processors, in one place.
namespace zolv::audio::spectral {

// Short-time Fourier engine.
inline constexpr float kOverlapWeightFloor = 1e-30f;
inline constexpr double kBesselTermThreshold = 1e-4;

// Spectral pitch shifter.
inline constexpr std::uint32_t kShifterSeed = 1;
inline constexpr float kShifterPrefillWeight = 0.1f;
inline constexpr float kSilenceEnergyThreshold = 1e-15f;
inline constexpr std::uint64_t kSilentFrameLengthsBeforeBypass = 2;
inline constexpr float kForecastFloor = 1e-15f;
inline constexpr float kShapeFloor = 1e-15f;
// A prediction whose bound squared is below this is surely at most kShapeFloor: the bound's
// rounding is a few parts in 10⁷.
inline constexpr float kQuietPredictionBound = 0.99f * kShapeFloor;
inline constexpr float kFormantFloor = 1e-30f;
inline constexpr float kFundamentalFloor = 1e-30f;
inline constexpr float kFundamentalAveraging = 0.25f;
inline constexpr float kMinimumStretch = 0.5f;
inline constexpr float kRandomStretchAbove = 2.0f;
inline constexpr int kPredictionStages = 8;
// A partial's main lobe spans about this share of the analysis window's resolution (its equivalent
// noise bandwidth): the width over which peaks are told from the smoothed energy, and over which
// a peak keeps its own offset in the source map.
inline constexpr float kLobeShareOfResolution = 0.7f;
// The source map bends between two peaks only outside a quarter of their distance on either side.
inline constexpr float kLobeShareOfPeakGap = 0.25f;
// Peaks below this share of the loudest peak's energy keep their bands' own formant gains.
inline constexpr float kHeldPeakShare = 1e-6f;
// Harmonic comb of the peaks: peaks at least this share of the loudest peak's energy must all lie
// within the tolerance (in harmonics) of multiples of one spacing, the loudest peak's frequency over
// a divisor up to the largest; it takes at least this many such peaks.
inline constexpr float kCombAudibleShare = 1e-3f;
inline constexpr float kCombTolerance = 0.15f;
inline constexpr int kCombLargestDivisor = 8;
inline constexpr int kCombLeastPeaks = 3;
// Floor under band energies before their logarithm (peak centres).
inline constexpr float kPeakLogFloor = 1e-30f;

// Low-voice harmonic resynthesis (cycles per sample where a frequency).
// Engages below this many window resolutions of fundamental; the crossover taper; the tracked range.
inline constexpr float kResynthesisBelowResolutions = 2.0f;
inline constexpr float kResynthesisTaperFrom = 0.04f;
inline constexpr float kResynthesisTop = 0.05f;
inline constexpr float kTrackedHighest = 0.02f;
inline constexpr float kTrackedLowest = 0.0015f;
// Voiced when the refined autocorrelation peak reaches this; the first decimated peak within
// this share of the highest is the period (not a multiple of it).
inline constexpr float kVoicedClarity = 0.85f;
inline constexpr float kKeyPeakShare = 0.9f;
// Resynthesised only while at least two partials reach this share of the loudest one's amplitude.
inline constexpr float kAudiblePartialShare = 0.1f;
inline constexpr int kTrackerDecimation = 4;
inline constexpr int kResynthesisMeasureBlocks = 8;
inline constexpr int kResynthesisFadeBlocks = 16;
inline constexpr int kResynthesisMaxHarmonics = 96;
inline constexpr int kLobeSteps = 32;
inline constexpr float kLobeFloor = 1e-5f;
inline constexpr float kTrackerEnergyFloorPerSample = 1e-10f;

// Both voice processors.
inline constexpr int kControlIntervalMilliseconds = 1;

// Voice transform.
inline constexpr int kTransformMinSampleRate = 8000;
inline constexpr int kTransformMaxSampleRate = 96000;
inline constexpr int kTransformFrameMilliseconds = 28;
inline constexpr int kDecimatedRate = 12000;
// Tracker geometry as fractions of a second: a 10 ms comparison window, an analysis every 2 ms,
// lags from 1/1000 s to 1/80 s.
inline constexpr long kAnalysisWindowsPerSecond = 100;
inline constexpr long kAnalysesPerSecond = 500;
inline constexpr long kLongestPeriodHz = 80;
inline constexpr long kShortestPeriodHz = 1000;
inline constexpr double kLowestTrackedHz = 80.0;
inline constexpr double kHighestTrackedHz = 1000.0;
inline constexpr double kVoicedLowHz = 79.5;
inline constexpr double kVoicedHighHz = 1004.0;
inline constexpr double kAntiAliasHz = 3000.0;
inline constexpr double kColourCrossoverHz = 1000.0;
inline constexpr double kEnergyFollowerSeconds = 0.01;
inline constexpr double kTrackerEnergyFloor = 1e-6;
inline constexpr double kDifferenceSumFloor = 1e-20;
inline constexpr double kYinThreshold = 0.2;
inline constexpr double kOctaveCheckSpan = 1.2;
inline constexpr double kOctaveCheckMargin = 0.01;
inline constexpr double kParabolaFloor = 1e-12;
inline constexpr double kShortLagMargin = 0.001;
inline constexpr double kGoldenRatioStep = 0.3819660112501051;
inline constexpr int kGoldenReductions = 10;
inline constexpr double kChannelSwitchRatio = 1.5;
inline constexpr float kColourTiltDb = 6.0f;
inline constexpr float kGrainDriveDb = 12.0f;
inline constexpr float kActivityThreshold = 1e-5f;
inline constexpr float kActivitySnap = 1e-7f;
inline constexpr float kGrainThreshold = 1e-6f;
inline constexpr int kMajorScaleMask = 2741;
inline constexpr int kMinorScaleMask = 1453;
inline constexpr int kTargetNoteSearchSpan = 12;
inline constexpr int kTailFrameLengths = 3;

// Voice changer.
inline constexpr int kChangerSampleRates[] = {44100, 48000, 96000};
inline constexpr int kChangerFrameMilliseconds = 32;
inline constexpr std::size_t kCentroidLength = 2048;
inline constexpr std::size_t kCentroidInterval = 512;
inline constexpr double kCentroidSmoothingSeconds = 0.8;
inline constexpr float kCentroidStartHz = 1000.0f;
inline constexpr double kCentroidFloor = 1e-12;
inline constexpr double kCentroidSilence = 1e-6;
inline constexpr float kSmoothingSnap = 1e-7f;
inline constexpr float kTiltThreshold = 1e-7f;
inline constexpr double kFilterStateFloor = 1e-25;
inline constexpr double kShelfQ = 0.4;
inline constexpr double kLowestCornerHz = 20.0;
inline constexpr double kHighestCornerHz = 20000.0;
inline constexpr double kCornerLimitOfRate = 0.475;
inline constexpr double kTiltCentreLowHz = 200.0;
inline constexpr int kFilterTailSeconds = 2;

} // namespace zolv::audio::spectral
