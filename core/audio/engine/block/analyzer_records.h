#pragma once

#include "core/audio/engine/engine_constants.h"

#include <array>
#include <cstdint>

namespace zolv::engine {

// The analyzer's measurement: a Hann-windowed FFT over windows of this many frames at the engine
// rate, read in 96 logarithmic bands from 20 Hz to 21,600 Hz.
inline constexpr std::size_t kAnalyzerFftSize = 2048;
inline constexpr std::size_t kAnalyzerBands = 96;
inline constexpr std::size_t kAnalyzerLanes = 4;
inline constexpr std::size_t kAnalyzerSpectra = 6;
inline constexpr double kAnalyzerLowestBandHz = 20.0;
inline constexpr double kAnalyzerBandSpan = 1080.0; // the highest band lies at 20 Hz x 1080
inline constexpr float kAnalyzerFloorDb = -120.0f;
inline constexpr float kAnalyzerCeilingDb = 24.0f;

// Centre frequency of band b (0..95): 20 x 1080^(b/95) Hz.
double analyzerBandFrequency(std::size_t band);

// What one engine block hands to the analyzer: without an inspected effect, lanes 0..2 of the
// monitor and of the live mix are input, output and de-esser signal (lane 3 is not analysed); with
// one, monitor lanes 0 and 1 are the inspected effect's input and output.
struct AnalyzerBlock {
    using Lane = std::array<float, kBlockSamples>;

    std::uint64_t monitorFrames = 0; // valid frames of each monitor lane
    std::array<Lane, kAnalyzerLanes> monitorLanes{};
    std::uint64_t liveFrames = 0;
    std::array<Lane, kAnalyzerLanes> liveLanes{};
    std::uint64_t sequence = 0; // consecutive blocks differ by 1
    std::uint64_t inspectionGeneration = 0;
    std::uint64_t inspectedEffect = 0; // 0: none
};

// One published spectrum set. Spectrum s belongs to pair s: monitor input, output, de-esser, live
// input, output, de-esser; with an inspected effect only 0 (its input) and 1 (its output) are set.
// Spectra that were not measured are 0.
struct AnalyzerResult {
    std::array<std::array<float, kAnalyzerBands>, kAnalyzerSpectra> spectra{};
    std::uint64_t sequence = 0; // of the block that completed the window; 0 for no result
    std::uint64_t inspectionGeneration = 0;
    std::uint64_t inspectedEffect = 0;
};

} // namespace zolv::engine
