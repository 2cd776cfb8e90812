#pragma once

#include <QJsonObject>

#include <memory>

namespace zolv::engine {

class DeviceDiscoveryActivity;
class ExternalSources;

// The background body of an external-source refresh: the capturable programs and devices, or the
// empty listing under the fixture discovery of an isolated run. The activity's pending mark is
// cleared once however the body ends. Runs on the global thread pool.
QJsonObject externalSourceRefreshTaskBody(ExternalSources &sources, DeviceDiscoveryActivity &activity);

} // namespace zolv::engine
