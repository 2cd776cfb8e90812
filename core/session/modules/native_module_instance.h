#pragma once

#include "core/session/modules/module_processor.h"

#include <QByteArray>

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

// Prepares a module for a format, restores its state when one is given, freezes the timing it
// then reports and wraps it in a new instance. On failure the module is destroyed, result stays
// empty and error (cleared first) tells why; nothing is thrown. Control-side threads only: the
// module is reached by no graph yet.
bool makeNativeModuleInstance(std::shared_ptr<NativeModuleInstance> &result,
                              std::unique_ptr<zolv::modules::Processor> module,
                              const zolv::modules::ModuleFormat &format, QByteArray &error,
                              const QByteArray &state = {});

} // namespace zolv::session
