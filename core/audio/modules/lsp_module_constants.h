#pragma once

#include "core/session/modules/module_processor.h"
#include "lib/dsp-modules/lsp_constants.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

// Limits, codes and fixed values of the LSP modules, their saved state, the matcher's reference
// learning and the display curves, in one place.

namespace zolv::opensource {

// The DSP-module library works on interleaved stereo blocks of at most this many frames.
inline constexpr std::uint32_t kLspMaxBlockFrames = zolv::lsp::kMaxBlockFrames;
inline constexpr std::size_t kLspMaxEventsPerBlock = 64;

// Status words of ModuleTiming.
enum LspModuleStatus : std::uint32_t {
    kLspStatusOk = 0,
    kLspStatusNoInstance = 1, // also: the library refused the reset
    kLspStatusBadBlock = 2,
    kLspStatusBadEvent = 3,
    kLspStatusLibraryFailure = 5,
};

// Saved state.
inline constexpr char kLspStateTag[] = "ZLS";
inline constexpr std::uint8_t kLspStateVersion = 2;
inline constexpr std::uint8_t kLspStateFirstVersion = 1;
inline constexpr std::int64_t kLspStateMinBytes = 8;
inline constexpr std::int64_t kLspStateMaxBytes = 3 * 1024 * 1024;
inline constexpr std::uint32_t kMatcherProfileCount = 3;
// The matcher's profile slots: 0 static (learned from the voice), 1 captured, 2 reference file.
inline constexpr std::uint32_t kStaticProfileIndex = 0;
inline constexpr std::uint32_t kReferenceProfileIndex = 2;
inline constexpr std::uint32_t kProfileHeaderWords = 8;
inline constexpr std::uint32_t kMaxProfileFloats = 65538;
inline constexpr const char *kMatcherTypeId = "oss.matcher";

// Meshes longer than this are not read.
inline constexpr std::uint32_t kMaxMeshValues = 65536;

// Gain-reduction meters, in the order they are read, and the floor of their reading.
inline constexpr const char *kReductionMeterIds[] = {"rlm", "rlm_l", "rlm_r", "grlm_l", "grlm_r"};
inline constexpr double kMinimumReductionGain = 1e-10;

// Matcher reference learning.
inline constexpr int kReferenceReadyPolls = 500;
inline constexpr std::chrono::milliseconds kReferenceReadyPause{5};
inline constexpr float kReferenceReadyLevel = 0.5f;
inline constexpr int kMatcherBandCount = 10;
inline constexpr float kMatcherBandAmplification = 6.0f;
inline constexpr float kMatcherBandReduction = -6.0f;
inline constexpr int kMatcherSettleBlocks = 3;

// Display curves.
inline constexpr zolv::modules::ModuleFormat kCurveFormat{48000, 2, 512};
inline constexpr int kCurveSettleBlocks = 12;
inline constexpr int kEqualizerCurveBands = 8;
inline constexpr std::uint32_t kTransferCurvePoints = 256;
inline constexpr float kLowestCurveHz = 20.0f;
inline constexpr float kHighestCurveHz = 20000.0f;
inline constexpr float kMinimumCurveLevel = 1e-12f;
inline constexpr double kCurveToleranceDb = 0.03;

} // namespace zolv::opensource
