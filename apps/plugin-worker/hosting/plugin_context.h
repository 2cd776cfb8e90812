#pragma once

#include "pluginterfaces/base/funknown.h"

// The process-wide plug-in context: the host object that plug-in providers hand to the component
// and the controller they initialise. Holds no reference (host objects outlive their use). Main
// thread.
namespace zolv::plugin::hosting {

class PluginContext {
public:
    static Steinberg::FUnknown *current();
    // Makes `context` current and returns the one it replaces.
    static Steinberg::FUnknown *exchange(Steinberg::FUnknown *context);
};

// Makes a context current for a scope and puts the previous one back, whatever happens inside.
class ScopedPluginContext {
public:
    explicit ScopedPluginContext(Steinberg::FUnknown *context) : previous_(PluginContext::exchange(context)) {}
    ~ScopedPluginContext() { PluginContext::exchange(previous_); }
    ScopedPluginContext(const ScopedPluginContext &) = delete;
    ScopedPluginContext &operator=(const ScopedPluginContext &) = delete;

private:
    Steinberg::FUnknown *previous_;
};

} // namespace zolv::plugin::hosting
