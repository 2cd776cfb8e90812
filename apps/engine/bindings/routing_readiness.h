#pragma once

#include "apps/engine/routing/routing_bindings_snapshot.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace zolv::engine {

// What the readiness report reads: the configured bindings, what the engine plays while audio runs,
// the engine's own monitor choice, the two gates' inputs, the inventory and the route check (over
// bindings, with the document of the snapshot).
struct RoutingReadinessFacts {
    RoutingBindingsSnapshot configured;
    QJsonArray effectiveInputBindings;
    QJsonArray effectiveOutputBindings;
    QJsonObject effectivePreviewOutput;
    QString automaticMonitorEndpoint;
    bool audioRunning = false;
    bool discoveryReady = false;
    QJsonObject inventory;
    // {"resumable", "choosable", "error"} while a routing write of an earlier engine is left unfinished, else empty.
    QJsonObject interruptedWrite;
    std::function<bool(const QJsonArray &inputs, const QJsonArray &outputs, const QJsonObject &preview,
                       QString &error)>
        validateRoutes;
};

// Whether audio may start with the saved bindings and which devices it would use: the start-up
// planner's report over what plays (while audio runs) or what is configured, with the configured
// bindings as "preferred", "monitorAutomatic", the live mix's preferred output while audio runs, the
// route check while audio is stopped and the discovery gate. Any thread; changes nothing.
QJsonObject resolveRoutingReadiness(const RoutingReadinessFacts &facts);

} // namespace zolv::engine
