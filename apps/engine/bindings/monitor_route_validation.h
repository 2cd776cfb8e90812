#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace zolv::engine {

enum class EndpointSide { Input, Output };

// What the route check reads besides the bindings: the device inventory and the recording endpoint
// of each virtual slot (0 to 4) as the endpoint transport discovered it, empty when it has not.
struct MonitorRouteFacts {
    QJsonObject inventory;
    std::function<QString(int slot)> slotEndpointId;
};

// True when an inventory element of the side with this id is blocked for routing.
bool inventoryRoutingBlocked(const QJsonObject &inventory, const QString &endpointId, EndpointSide side);

// The routing safety check every binding change passes before it reaches the audio engine: no endpoint
// the inventory blocks, a session document that validates, no recording cable as a monitor, and no mix
// that comes back into itself through an endpoint an input records (directly or through other mixes).
// Changes nothing; false with the refusal's text.
bool validateMonitorRoutes(const MonitorRouteFacts &facts, const QJsonArray &inputs, const QJsonArray &outputs,
                           const QJsonObject &document, const QJsonObject &preview, QString &error);

// Whether a refusal of validateMonitorRoutes is the feedback loop's.
bool isFeedbackLoopRefusal(const QString &error);

} // namespace zolv::engine
