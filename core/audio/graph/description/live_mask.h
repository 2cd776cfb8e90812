#pragma once

#include "core/audio/graph/graph_constants.h"
#include "core/session/graph/graph_spec.h"

#include <array>
#include <cstdint>

namespace zolv::session::graph {

// Which channels, sends and mixes something live can reach: bytes 0..31 the channels, 32..191
// the sends, 192..196 the mixes, in description order; 1 = active.
using LiveMask = std::array<std::uint8_t, kLiveMaskSize>;

// Fills the mask from the sources' live flags and, when given, one override byte per source
// (a byte of 1 marks that source live as well). Activity spreads from live sources to their
// channels, through sidechain keys to other channels, sends and mixes, and from a duck's active
// trigger channel to its mix. A description beyond the graph's limits yields all ones.
// Allocates nothing; bounded passes. Runs on the thread that owns the graph (the engine thread
// during block processing).
void computeGraphLiveMask(LiveMask &mask, const GraphSpec &description,
                          const std::uint8_t *sourceOverrides = nullptr);

} // namespace zolv::session::graph
