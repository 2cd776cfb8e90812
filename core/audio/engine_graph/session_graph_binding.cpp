/*
 * Hands the engine the session graph library's block and command tables in one call, so that both
 * are bound together.
 */
#include "core/audio/engine_graph/session_graph_binding.h"

#include "core/audio/engine_graph/graph_block_table.h"
#include "core/audio/engine_graph/graph_command_table.h"

namespace zolv::engine {

void bindSessionGraphLibrary()
{
    bindGraphBlockOperations(sessionGraphBlockOperations());
    bindGraphCommandOperations(sessionGraphCommandOperations());
}

} // namespace zolv::engine
