#pragma once

#include "core/session/graph/session_graph.h"

#include <cstdint>

namespace zolv::session::graph {

// Grants a delay line of `frames` frames from the graph's delay memory: throws
// Error::preparationResources when one line would exceed 2^23 frames or all lines together
// 64 MiB, else charges 8 bytes per frame to delayMemoryBytes. Construction only.
void chargeDelayLine(SessionGraph::Impl &graph, std::uint64_t frames);

} // namespace zolv::session::graph
