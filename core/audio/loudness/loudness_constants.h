#pragma once

#include <cstddef>
#include <cstdint>

// Fixed numbers of loudness metering (EBU R128: BS.1770 weighting, Tech 3341/3342 gating), in one
// place.
namespace zolv::audio::loudness {

inline constexpr int kChannels = 2;
inline constexpr int kLibraryModeMask = 127; // every measurement mode of the library, histograms on
inline constexpr std::size_t kMaxBlockCapacity = 65536;
inline constexpr int kHopsPerSecond = 100; // 10 ms hops

inline constexpr int kMomentaryHops = 40;   // 400 ms
inline constexpr int kShortTermHops = 300;  // 3 s
inline constexpr int kGatingBlockInterval = 10;  // a 400 ms gating block every 100 ms
inline constexpr int kShortTermInterval = 100;   // a short-term value for the range every 1 s
inline constexpr int kRangeValidHops = 6000;     // 60 s
inline constexpr double kLoudnessOffset = -0.691;
inline constexpr float kMaxSampleMagnitude = 8.0f;

// Histogram of 0.1 LU bins from -70 to +30 LUFS; -70 LUFS is the absolute gate.
inline constexpr int kHistogramBins = 1000;
inline constexpr double kHistogramLowestLufs = -70.0;
inline constexpr double kHistogramBinLu = 0.1;
inline constexpr double kIntegratedRelativeGate = 0.1; // -10 LU in energy
inline constexpr double kRangeRelativeGate = 0.01;     // -20 LU in energy
inline constexpr double kRangeLowPercentile = 0.1;
inline constexpr double kRangeHighPercentile = 0.95;

// Frames of silence fed to the library on a reset, longer than its true-peak interpolator's
// memory, so that peaks measured after the reset owe nothing to what came before.
inline constexpr std::size_t kResetFlushFrames = 128;

// Comparison.
inline constexpr std::uint32_t kMaxComparisonLatency = 192000;
inline constexpr int kPhaseExtraFrames = 64; // a phase is 3 s and this many frames
inline constexpr double kUsableFloorLufs = -70.0;
inline constexpr double kMatchToleranceLu = 0.2;
inline constexpr double kRampSeconds = 0.008;
inline constexpr double kGainSnapShare = 1.0 / 8388608.0; // 2^-23 of the target

} // namespace zolv::audio::loudness
