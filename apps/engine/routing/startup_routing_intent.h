#pragma once

#include "apps/engine/routing/routing_bindings_snapshot.h"
#include "apps/engine/routing/startup_routing_plan.h"

#include <QJsonObject>
#include <QString>

// A start request's routing intent: "restore" the saved bindings, "initialize" the very first
// bindings, or "replace" the devices of some roles. The request is checked against the snapshot
// and the inventory, applied to a working copy of the bindings, and handed to the automatic
// device plan. Nothing here writes settings or the engine's binding state: the result is the
// plan, or a refusal for the user. The Runtime's parseStartupRoutingIntent calls this.
// Main thread in practice; pure, any thread allowed.

namespace zolv::engine {

// Request keys: input, monitor, output, mode (strings) and routing {intent, revision,
// replaceRoles, automatic}; a request without routing restores an initialised routing and
// initialises a new one. True fills plan; false sets *message (plan contents are then not
// meaningful).
bool parseStartupRoutingIntent(const RoutingBindingsSnapshot &snapshot, const QJsonObject &arguments,
                               const QJsonObject &inventory, StartupRoutingPlan &plan, QString *message);

} // namespace zolv::engine
