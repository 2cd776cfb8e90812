#pragma once

#include "apps/engine/device_inventory/device_inventory_task.h"

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace zolv::engine {

// The Runtime's device inventory: the 20 ms discovery queue, the 3 s jack watch and the pool task's
// watcher (runtime_inventory.cpp; wired in runtime_timers.cpp). Main thread only.
struct RuntimeDiscovery {
    QTimer queueTimer;
    QTimer jackPollTimer;
    QFutureWatcher<bool> jackWatcher;
    QFutureWatcher<DeviceInventoryResult> *inventoryWatcher = nullptr;

    bool pending = false;
    bool suspended = false;
    // Shared by the inventory task and the jack reading: at most one of them runs.
    bool taskInFlight = false;
    bool inventoryReady = false;
    quint64 generation = 0;
    DiscoveryRequestSnapshot requestSnapshot;
    QString error;
    QString warning;
    JackWatch jackWatch;
    std::unique_ptr<QObject> deviceChangeWatcher;
};

} // namespace zolv::engine
