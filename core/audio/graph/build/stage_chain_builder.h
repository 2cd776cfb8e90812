#pragma once

#include "core/audio/graph/stages/stage_records.h"
#include "core/session/graph/session_graph.h"

#include <vector>

namespace zolv::session::graph {

// The stage factory: turns a chain's effect entries into its stages, each owning the kernel its
// kind calls for (configured from the entry), sums the chain's active, maximum and fixed
// latencies, charges each stage's dry delay line to the graph's delay budget and puts the stages
// into their reset state. An adjacent transformation and pitch correction pair becomes one stage.
// Module entries (in the description copy too) get room for a full batch of parameter events so
// that updates never allocate.
//
// Throws an Error code: 14 for resources (a delay line, a denoiser), 8 for settings a kernel
// refuses, 20 when the voice changer cannot be prepared, 9 for a kind whose kernel is not
// available. Construction only.
void buildStageChain(SessionGraph::Impl &graph, StageChain &chain, std::vector<EffectNodeSpec> &entries,
                     float gain);

// Index of the first channel with this identifier in the graph's description; the channel count
// when none has it.
std::uint64_t channelIndexOf(const SessionGraph::Impl &graph, std::uint64_t channelId);

} // namespace zolv::session::graph
