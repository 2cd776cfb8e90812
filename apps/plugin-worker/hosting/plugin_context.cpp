/*
 * Keeps one plain pointer for the process; exchange returns the old value, which lets nested
 * scopes restore their predecessors in reverse order.
 */
#include "apps/plugin-worker/hosting/plugin_context.h"

namespace zolv::plugin::hosting {

namespace {
Steinberg::FUnknown *currentContext = nullptr;
}

Steinberg::FUnknown *PluginContext::current()
{
    return currentContext;
}

Steinberg::FUnknown *PluginContext::exchange(Steinberg::FUnknown *context)
{
    Steinberg::FUnknown *previous = currentContext;
    currentContext = context;
    return previous;
}

} // namespace zolv::plugin::hosting
