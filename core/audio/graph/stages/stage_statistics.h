#pragma once

#include "core/audio/graph/stage_kernels/graph_stage_constants.h"

#include <array>
#include <cstdint>

namespace zolv::session::graph {

struct EffectStage;

// The effect timing report of one stage, asked for by an effect identifier (or the identifier
// of the stage's pair): its latency and tail in its current bypass state, its analysis timings,
// and for a linear-phase equaliser the kernel's length, memory, verified accuracy and response.
struct StageStatistics {
    std::uint64_t id = 0;      // the identifier asked for; 0 when no stage serves it
    std::uint64_t otherId = 0; // the other identifier the same stage answers to, 0 when none
    std::int32_t latencyFrames = 0;
    std::int32_t tailFrames = 0;
    std::uint32_t analysisWindowFrames = 0;
    std::uint32_t decisionLatencyFrames = 0;
    std::uint8_t moduleState = 0;
    std::uint64_t kernelTaps = 0;
    std::uint64_t stateBytes = 0; // the denoiser's or the linear-phase equaliser's memory
    float verifiedErrorDb = 0.0f;
    // Gains in dB at reportFrequencyHz(i); NaN above half the sample rate.
    std::array<float, zolv::audio::kLinearEqReportPoints> responseDb{};
};

// The frequency of the report's point `index` (0..127): 20 Hz to 20 kHz, logarithmically.
double reportFrequencyHz(std::size_t index);

// The report of `stage` asked for by `key` (its effect identifier or its pair's). Reads the
// stage only; the equaliser's response is computed here, from the kernel (any thread that may
// read the graph; no allocation).
StageStatistics stageStatisticsOf(const EffectStage &stage, std::uint64_t key);

} // namespace zolv::session::graph
