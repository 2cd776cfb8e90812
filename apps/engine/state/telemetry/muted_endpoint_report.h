#pragma once

#include <QJsonObject>
#include <QStringList>

namespace zolv::platform::host {
class EndpointDevices;
}

namespace zolv::engine {

// endpoint id -> "muted" (its mute is on) or "zero" (its master volume is exactly 0) for each listed
// id that names an active render endpoint. Empty ids, ids holding a NUL, unknown, inactive or
// capture endpoints and endpoints whose volume query fails are left out. Slow: a pool thread's work.
QJsonObject reportMutedRenderEndpoints(platform::host::EndpointDevices &devices, const QStringList &endpointIds);

} // namespace zolv::engine
