#pragma once

#include <QTimer>

namespace zolv::engine {

// The Runtime's seven timers.
enum class RuntimeTimer {
    DiscoveryQueue,
    JackPoll,
    ApplicationCapturePump,
    PluginCapturePoll,
    ExternalSourceRefresh,
    PeriodicTick,
    DeferredSceneSave,
};

// The timers of no other area (runtime_timers.cpp): the plug-in capture poll, the 100 ms periodic
// tick and the 300 ms deferred scene save. The discovery queue and the jack poll are the inventory's
// (runtime_discovery.h), the capture pump and the source refresh the application sources'
// (external_sources/runtime_application_sources.h). Main thread only.
struct RuntimeTimers {
    QTimer pluginCapturePoll;
    QTimer periodicTick;
    QTimer sceneSave;
};

} // namespace zolv::engine
