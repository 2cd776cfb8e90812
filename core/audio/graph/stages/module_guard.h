#pragma once

#include "core/session/modules/module_processor.h"

#include <cstddef>

namespace zolv::session::graph {

// Calls a module's process only with a valid format, block and event list (at most 64 events,
// finite values, offsets inside the block and never decreasing), and accepts the result only when
// the module succeeded and every output sample is finite. Any refusal or failure zeroes the
// block's output (as far as it can be sized) and returns false, so a failing module adds silence.
// Runs on the thread that owns the graph; allocates nothing.
bool processModuleSafely(zolv::modules::Processor &processor, const zolv::modules::ModuleFormat &format,
                         const zolv::modules::ModuleBlock &block, const ParameterEvent *events,
                         std::size_t eventCount);

} // namespace zolv::session::graph
