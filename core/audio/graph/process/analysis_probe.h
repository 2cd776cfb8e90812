#pragma once

#include "core/audio/graph/stage_kernels/duck/duck_stage.h"
#include "core/audio/graph/stages/stage_records.h"
#include "core/audio/smart_voice/stages/resonance_suppressor.h"
#include "core/audio/spectral/voice_processors/voice_processor_status.h"
#include "core/audio/voice/biquad.h"
#include "core/audio/voice/voice_channel_strip.h"
#include "core/session/modules/module_processor.h"

#include <array>
#include <cstdint>

namespace zolv::session::graph {

inline constexpr std::size_t kProbeSamples = 64;
inline constexpr std::size_t kEnvelopeBins = 256;
inline constexpr std::size_t kProbeBands = 3;    // low, mid, high
inline constexpr std::size_t kProbeSections = 3; // the adaptive equaliser's second-order sections

struct EnvelopePair {
    float minimum = 0.0f;
    float maximum = 0.0f;
};

// The running (min, max) envelope of a signal in bins of a fixed length: a ring of the last 256
// finished bins and the open one. Audio thread; no allocation.
struct EnvelopeRing {
    std::array<EnvelopePair, kEnvelopeBins> bins{};
    std::uint32_t index = 0; // where the next finished bin goes
    std::uint32_t count = 0; // finished bins held, at most 256
    std::uint32_t openFrames = 0;
    float openMinimum = 0.0f;
    float openMaximum = 0.0f;

    void clear() { *this = EnvelopeRing(); }
    // Adds a block (both sides); a bin closes after binLength frames.
    void add(const float *block, std::uint64_t frames, std::uint32_t binLength);
    // The valid bins oldest first, then the open bin while it holds frames; returns how many.
    std::uint64_t snapshot(std::array<EnvelopePair, kEnvelopeBins> &out) const;
};

// What the block path reports of the one inspected effect; the part before the rings is copied
// out by the engine after every block.
struct AnalysisProbe {
    std::uint64_t effectKey = 0;
    LevelQuartet input;
    LevelQuartet output;
    float effectLevel = 0.0f;
    std::int32_t latency = 0;
    std::int32_t tail = 0;
    std::uint8_t stateByte = 0;
    std::uint64_t framePosition = 0;
    bool matched = false;
    bool bypassed = false;
    std::array<float, kProbeSamples> outputSamples{};
    std::array<float, kProbeSamples> inputSamples{};
    std::uint64_t sampleCount = 0;
    std::array<EnvelopePair, kEnvelopeBins> inputEnvelope{};
    std::array<EnvelopePair, kEnvelopeBins> outputEnvelope{};
    std::uint64_t envelopeCount = 0;
    std::uint32_t binLength = 0;
    float deesserPeaks[2] = {0.0f, 0.0f}; // largest sidechain magnitudes of the block
    bool deesserValid = false;
    bool microphoneMuted = false;
    std::uint32_t blockFrames = 0;
    // Kernel readings.
    float stereoCorrelation = 0.0f;
    bool stereoCorrelationValid = false;
    float adaptiveVoicing = 0.0f;
    float adaptiveTrimDb = 0.0f;
    bool adaptiveVoiced = false;
    bool adaptiveAdapting = false;
    // The three bands in dB: the correction applied, the input's and the output's levels.
    std::array<float, kProbeBands> correctionDb{};
    std::array<float, kProbeBands> inputBandDb{};
    std::array<float, kProbeBands> outputBandDb{};
    // The adaptive equaliser's live filter (b0, b1, b2, a1, a2 per section), its linear output gain
    // and how much of it the stage mixes in; with these the control side draws its response.
    std::array<zolv::audio::BiquadCoefficients, kProbeSections> adaptiveSections{
        zolv::audio::kIdentityBiquad, zolv::audio::kIdentityBiquad, zolv::audio::kIdentityBiquad};
    float adaptiveGain = 1.0f;
    float adaptiveMix = 0.0f;
    float wetAmount = 0.0f;
    zolv::audio::PitchTrackingStatus transformStatus;
    zolv::audio::VoiceChangerStatus changerStatus;
    bool changerSwitching = false;
    zolv::audio::ResonanceTelemetry resonance;
    float voiceProbability = 0.0f;
    bool denoiseReady = false;
    std::uint64_t otherId = 0;
    std::int32_t analysisWindowFrames = 0;
    std::int32_t decisionLatencyFrames = 0;
    bool noPlugin = false;
    zolv::modules::ModuleTiming moduleTiming;
    std::uint32_t moduleStatus = 0;
    bool noModule = false;
    bool moduleFault = false;
    // A voice strip's module meters over the block (levels either side and reductions), when the
    // inspected stage is one.
    std::array<zolv::audio::StripModuleMeter, zolv::audio::kStripModuleCount> stripModules{};
    bool stripModulesValid = false;

    // Working state, not part of the copy: kept while the same effect stays inspected.
    EnvelopeRing inputRing;
    EnvelopeRing outputRing;

    // Clears what describes one block; the rings stay.
    void clearBlock();
};

// The duck of the selected (mix, channel) pair, for the block.
struct DuckProbe {
    std::uint64_t mixId = 0;
    std::uint64_t channelId = 0;
    bool matched = false;
    zolv::audio::DuckMeters telemetry;
    std::uint64_t sampleCount = 0;
    std::array<float, kProbeSamples> keySamples{};
    std::array<float, kProbeSamples> sendSamples{};

    void clearBlock() { *this = DuckProbe(); }
};

// The caller's copy of the inspected effect's input and output for one block.
struct AnalysisTap {
    std::uint64_t frames = 0;
    std::array<float, 2 * 1024> input{};
    std::array<float, 2 * 1024> output{};
};

} // namespace zolv::session::graph
