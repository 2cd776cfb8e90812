/*
 * Turns a raw module into a shared instance in two guarded steps: prepare with optional state
 * restore, then the timing check and the wrapping. The caller's result is assigned only after both
 * steps succeed, and both report failure through the same error text.
 */
#include "core/session/modules/native_module_instance.h"

#include "core/session/modules/module_checks.h"

#include <exception>
#include <utility>

namespace zolv::session {

namespace {

using zolv::modules::ModuleFormat;
using zolv::modules::ModuleTiming;
using zolv::modules::Processor;

// Runs a module call that may throw; an escaping exception becomes the error text.
template <typename Call>
bool guarded(QByteArray &error, Call call)
{
    try {
        return call();
    } catch (const std::exception &exception) {
        error = QByteArray(exception.what());
    } catch (...) {
        error = QByteArrayLiteral("Native module preparation threw an exception");
    }
    return false;
}

} // namespace

bool makeNativeModuleInstance(std::shared_ptr<NativeModuleInstance> &result, std::unique_ptr<Processor> module,
                              const ModuleFormat &format, QByteArray &error, const QByteArray &state)
{
    error.clear();
    result.reset();
    if (!module || !isValidModuleFormat(format)) {
        error = QByteArrayLiteral("Invalid native module or format");
        return false;
    }
    const bool prepared = guarded(error, [&] {
        if (!module->prepare(format, error)) {
            // An empty text here means that prepare refused without giving a reason; a text from
            // the module itself is kept.
            if (error.isEmpty())
                error = QByteArrayLiteral("Native module preparation failed");
            return false;
        }
        if (!state.isEmpty() && !module->restoreState(state, error)) {
            if (error.isEmpty())
                error = QByteArrayLiteral("Native module state restore failed");
            return false;
        }
        return true;
    });
    if (!prepared)
        return false;

    std::shared_ptr<NativeModuleInstance> instance;
    const bool built = guarded(error, [&] {
        // Read only now because a restored state may change latency or tail, and the frozen copy
        // has to describe the module as it will run.
        const ModuleTiming timing = module->timing();
        if (!isUsableModuleTiming(timing)) {
            error = QByteArrayLiteral("Invalid prepared native module timing or status");
            return false;
        }
        instance = std::make_shared<NativeModuleInstance>();
        instance->format = format;
        instance->timing = timing;
        // Moved last: if the timing check or the allocation fails, the module parameter still owns
        // the processor and destroys it.
        instance->processor = std::move(module);
        return true;
    });
    if (!built)
        return false;
    result = std::move(instance);
    return true;
}

} // namespace zolv::session
