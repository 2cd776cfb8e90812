#pragma once

#include "apps/engine/devices/discovery/endpoint_roles.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace zolv::engine {

// The jack watch: the last known "jackConnected" of each watched capture endpoint, by native id.
using JackWatch = QMap<QString, bool>;

// One discovery pass, the jack readings of capture endpoints and the device-change notifications.
// The pass and the jack reading run on a pool thread in product runs (the pass on the main thread
// under the regression discovery) and must not touch the Runtime.
class DeviceDiscovery
{
public:
    virtual ~DeviceDiscovery() = default;
    // {"inputs", "outputs", "endpointService"[, "systemIngress"]}; facts, when given, are used in
    // place of the native facts the pass would gather itself.
    virtual QJsonObject discoverDevices(const std::optional<EndpointRoles> &facts = std::nullopt) = 0;
    // The current "jackConnected" of the watched endpoints that can still be read.
    virtual JackWatch readCaptureJacks(const JackWatch &watched) = 0;
    // Calls changed on the calling thread whenever the device lists change, until the returned
    // watcher is destroyed.
    virtual std::unique_ptr<QObject> watchDeviceChanges(std::function<void()> changed) = 0;
};

} // namespace zolv::engine
