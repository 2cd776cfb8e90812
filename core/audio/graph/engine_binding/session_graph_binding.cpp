/*
 * Installs the block table and then the command table as the engine's graph operations, so both
 * sides reach the same library.
 */
#include "core/audio/graph/engine_binding/session_graph_binding.h"

#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"

namespace zolv::engine {

void bindSessionGraphLibrary()
{
    bindGraphBlockOperations(sessionGraphBlockOperations());
    bindGraphCommandOperations(sessionGraphCommandOperations());
}

} // namespace zolv::engine
