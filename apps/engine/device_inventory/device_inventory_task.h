#pragma once

#include "apps/engine/base/device_discovery_activity.h"
#include "apps/engine/devices/discovery/endpoint_roles.h"
#include "apps/engine/seams/device_discovery.h"

#include <QFuture>
#include <QJsonObject>
#include <QString>

#include <memory>

// The background inventory task of the Runtime and the pure pieces around it: what a finished task
// hands back, the request context its result is judged against, and the jack watch taken from an
// accepted inventory.

namespace zolv::engine {

// What the inventory task's future holds. complete: the pass ran to its end and inventory is its
// result; otherwise the main thread runs the pass itself over nativeFacts.
struct DeviceInventoryResult
{
    EndpointRoles nativeFacts;
    QJsonObject inventory;
    bool complete = false;
    QString warning;
};

// Everything that matters to device choice, copied when a task is launched. A result is stale when
// any of it moved by the time the task finished.
struct DiscoveryRequestSnapshot
{
    quint64 discoveryGeneration = 0;
    quint64 ownerGeneration = 0;
    quint64 releasedSequence = 0;
    quint64 bindingRevision = 0;
    quint64 sessionRevision = 0;
    bool audioRunning = false;
    bool emergency = false;
    QJsonObject deviceInventory;

    bool operator==(const DiscoveryRequestSnapshot &) const = default;
};

// The task body, on a pool thread: one pass without given facts. The activity ends before the
// result is reported, also when the pass throws (the exception then reaches the future).
// launchedAtMs: wall-clock milliseconds since the epoch at launch, for the startup timing line.
DeviceInventoryResult inventoryTaskBody(DeviceDiscovery &discovery, const std::shared_ptr<DeviceDiscoveryActivity> &activity,
                                        qint64 launchedAtMs);

// Runs inventoryTaskBody on the global thread pool. The task keeps the discovery alive.
QFuture<DeviceInventoryResult> launchInventoryTask(std::shared_ptr<DeviceDiscovery> discovery,
                                                   std::shared_ptr<DeviceDiscoveryActivity> activity, qint64 launchedAtMs);

// The physical inputs of an inventory whose jack state is worth polling, with their last known
// "jackConnected". A native id listed twice is never watched.
JackWatch buildJackWatchMap(const QJsonObject &inventory);

} // namespace zolv::engine
