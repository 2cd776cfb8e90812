#pragma once

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/process/analysis_probe.h"

#include <array>
#include <cstdint>

namespace zolv::session::graph {

// What one render call shares between its passes. Lives on the caller's stack.
struct BlockContext {
    SessionGraph::Impl &graph;
    std::uint64_t frames = 0;
    std::uint32_t flags = 0;
    AnalysisTap *tap = nullptr;
    bool microphoneMuted = false;              // flag bit 0
    bool inspectedMet = false;                 // a chain met the inspected effect
    std::uint64_t currentMeteredFrames = 0;    // of the chain being processed, before this block
    std::array<bool, kGraphMaximumMixes> mixMarkedForReset{};
};

// Runs one channel, send or mix chain over its work buffer for the block: meters the input,
// processes every stage in place (keeping bypassed and fading stages aligned), holds the chain
// silent when a plug-in or module cannot deliver, applies the stage gain with smoothing,
// sanitises and meters the output. Sets the chain's hold bytes.
// `knownInput`, when given, is the input block's levels measured before (a send's copy of its
// channel's output), so that they are not measured twice.
void processStageChain(BlockContext &context, StageChain &chain, StageMeterRecord &meter, float gain,
                       const LevelQuartet *knownInput = nullptr);

// Resets every effect stage of a chain (the block path's own reset of a held or restarted chain).
void resetChainStages(StageChain &chain, std::size_t from = 0);

} // namespace zolv::session::graph
