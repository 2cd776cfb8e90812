#pragma once

#include "platform/host/processes/process_system.h"

#include <QObject>
#include <QQmlPropertyMap>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QQmlEngine;

namespace zolv::desktop {

class Backend;

// What the desktop program and its engine cost the machine together, for the mix page's resource
// card: a property map "processUsage" with "available", "cpuPercent", "memoryMB", "workingSetMB",
// "memoryPercent" and "memoryMetric", refreshed every 2 s. The first refresh after a start, a new
// engine or a lost connection only primes the sample; numbers follow on the next one. A failed
// refresh turns "available" off and keeps the last numbers.
//
// Thread use: the GUI thread.
class ProcessUsage : public QObject
{
    Q_OBJECT

public:
    struct Reading
    {
        std::uint64_t processorTime100ns = 0; // kernel + user time
        std::uint64_t privateBytes = 0;
        std::uint64_t workingSetBytes = 0;
    };
    // The machine and its processes as the refresh sees them; the defaults read this system. The
    // engine is opened once per pid and held, so that a process that took its pid after it ended
    // is never measured in its place.
    struct Sources
    {
        std::function<std::optional<Reading>(std::uint64_t pid)> read;
        std::function<std::unique_ptr<platform::host::OpenedProcess>(std::uint64_t pid)> open;
        std::function<std::int64_t()> nowNs;
        unsigned processors = 1;
        std::uint64_t physicalMemoryBytes = 0;
        std::uint64_t ownPid = 0;
    };
    static Sources systemSources();

    // `enginePid` and `connected` describe the engine as the Backend knows it.
    ProcessUsage(std::function<std::uint64_t()> enginePid, std::function<bool()> connected, Sources sources, QObject *parent = nullptr);

    QQmlPropertyMap *map() { return &m_map; }
    void refresh();
    void onConnectionChanged();

private:
    void unprime();
    bool engineRuns() const;

    std::function<std::uint64_t()> m_enginePid;
    std::function<bool()> m_connected;
    Sources m_sources;
    QQmlPropertyMap m_map;
    QTimer m_timer;
    std::uint64_t m_samplePid = 0;
    std::unique_ptr<platform::host::OpenedProcess> m_engine;
    std::uint64_t m_previousProcessorTime = 0;
    std::int64_t m_previousElapsedNs = 0;
    bool m_primed = false;
};

// Builds the usage over the Backend's engine, publishes its map as "processUsage" on the engine's
// root context and hands the object to the QML engine.
ProcessUsage *installProcessUsage(QQmlEngine *engine, Backend *backend);

} // namespace zolv::desktop
