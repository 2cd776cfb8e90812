#pragma once

#include "core/audio/graph/stages/stage_records.h"
#include "core/session/graph/session_graph.h"

#include <cstdint>

namespace zolv::session::graph {

// Gives the mix its output limiter on the DSP-module library ("oss.limiter"): a spare primed with
// the same settings (LimiterSpares), else a new instance whose ports it sets from the mix entry
// (ceiling, no boost, look-ahead, release, true-peak oversampling) and primes with one block and
// a reset; then records its latency, tail and engage gain. Throws
// Error::preparationResources when the instance cannot be made or primed, Error::invalidParameter
// when a port refuses its value. Construction only.
void makeLspLimiter(const SessionGraph::Impl &graph, MixStage &mix, const GraphMix &entry);

// Latency of the mix's output stage: the library limiter's, or the true-peak limiter's
// look-ahead / 4 + 32 while true peak is on, else 0.
std::int32_t mixLimiterLatency(const MixStage &mix);

} // namespace zolv::session::graph
