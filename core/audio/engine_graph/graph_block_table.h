#pragma once

#include "core/audio/engine/block/graph_block_operations.h"

namespace zolv::engine {

// The engine's graph table over the session graph library: rendering, the mixes' buffers and
// latencies, the inspection and audition selections, the mix exclusion masks and the meters. The
// program points the engine record's graphBlock at it. Queries the graph library does not offer
// yet answer as the unbound table does: no tap (the lane plays the whole mix), no copy-only
// sources, no bypassable mix.
//
// Thread use: as GraphBlockOperations (the engine thread).
const GraphBlockOperations &sessionGraphBlockOperations();

} // namespace zolv::engine
