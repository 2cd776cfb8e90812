#pragma once

#include "core/audio/graph/stage_kernels/graph_stage_constants.h"

#include <cstdint>

namespace zolv::session {
struct GraphMix;
}

namespace zolv::audio {

// The settings of one mix's duck as its stage reads them. The flags are bytes: `enabled` arms the
// ducking, `onlyVoice` lets only frames judged as voice trigger, and `useLibraryCompressor` 1 runs
// the stage on the DSP-module library's sidechain compressor instead of the built-in detector.
// `detector` 1 detects on RMS (0 on peaks); `mode` 1 uses the soft-knee gain computer.
struct DuckSettings {
    std::uint8_t enabled = 0;
    std::uint8_t onlyVoice = 0;
    std::uint8_t useLibraryCompressor = 0;
    float thresholdDb = kDuckDefaultThresholdDb;
    float attenuationDb = kDuckDefaultAttenuationDb;
    float attackMs = kDuckDefaultAttackMs;
    float holdMs = kDuckDefaultHoldMs;
    float releaseMs = kDuckDefaultReleaseMs;
    float hysteresisDb = kDuckDefaultHysteresisDb;
    float sidechainHPHz = kDuckDefaultSidechainHighPassHz;
    std::uint32_t detector = 0;
    std::uint32_t mode = 0;
};

// The stage's record of a mix's duck block; the mix's lspDynamics byte picks the engine.
DuckSettings duckSettingsOfMix(const session::GraphMix &mix) noexcept;

// Whether every field lies within its accepted range (a NaN lies within none).
bool duckSettingsAccepted(const DuckSettings &settings) noexcept;

// Non-finite values replaced by their defaults, then every value clamped to its range; any
// `detector` or `mode` other than 1 becomes 0.
DuckSettings normalizedDuckSettings(const DuckSettings &settings) noexcept;

// Whether a running stage may carry on with these settings: every field equal.
bool sameDuckSettings(const DuckSettings &a, const DuckSettings &b) noexcept;

} // namespace zolv::audio
