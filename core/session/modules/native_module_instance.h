#pragma once

#include "core/session/modules/module_processor.h"

#include <memory>

namespace zolv::session {

// One prepared module with the format it was prepared for and the timing it reported right
// after preparation and state restore. Immutable once made, apart from the processor's running
// state; graph descriptions share it through std::shared_ptr, and the graph validation compares
// the frozen format and timing with the graph's own.
struct NativeModuleInstance {
    std::unique_ptr<zolv::modules::Processor> processor;
    zolv::modules::ModuleFormat format;
    zolv::modules::ModuleTiming timing;
};

} // namespace zolv::session
