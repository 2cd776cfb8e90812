#pragma once

#include "core/audio/engine/commands/graph_command_operations.h"

namespace zolv::engine {

// The engine's command-side graph table over the session graph library: the handover at
// installation, resets and microphone activity, the per-mix queries, the in-place updates, and the
// control thread's latency, source and description queries.
//
// Thread use: as GraphCommandOperations (the engine thread between blocks; the three control-side
// queries on the control thread).
const GraphCommandOperations &sessionGraphCommandOperations();

} // namespace zolv::engine
