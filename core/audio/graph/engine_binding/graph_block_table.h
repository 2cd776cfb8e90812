#pragma once

#include "core/audio/engine/block/graph_block_operations.h"

namespace zolv::engine {

// The engine's graph table over the session graph library: rendering, the mixes' buffers, taps and
// latencies, the inspection and audition selections, the mix exclusion masks, the meters and the
// probes. The program points the engine record's graphBlock at it.
//
// Thread use: as GraphBlockOperations (the engine thread).
const GraphBlockOperations &sessionGraphBlockOperations();

} // namespace zolv::engine
