#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// Jack state per capture endpoint id, as the platform reports it.
using CaptureJackStates = QHash<QString, int>;

// One discovery pass and the jack readings of capture endpoints. Both run on a pool thread in normal
// runs (discoverDevices on the main thread under the regression discovery) and must not touch the
// Runtime.
class DeviceDiscovery
{
public:
    virtual ~DeviceDiscovery() = default;
    // {"inputs", "outputs", "endpointService"}.
    virtual QJsonObject discoverDevices() = 0;
    // The current jack states of the given endpoints.
    virtual CaptureJackStates readCaptureJacks(const CaptureJackStates &watched) = 0;
};

} // namespace zolv::engine
