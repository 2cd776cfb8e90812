#pragma once

#include "apps/engine/routing/routing_bindings_snapshot.h"
#include "apps/engine/routing/startup_routing_plan.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The routing audio starts with when saved devices are missing: usable saved bindings stay,
// an offline binding moves to an automatically chosen device where the rules allow it, the
// others wait, and every such decision is recorded with a reason code. The saved bindings are
// never rewritten; the plan carries them next to the effective ones, so an offline device keeps
// its card and its preference. Main thread in practice; pure, any thread allowed.

namespace zolv::engine {

// Fills plan and returns true; false sets *message and leaves plan exactly as it was. With
// automatic, every planned device must have a confirmed engine format.
bool planAutomaticDevices(const RoutingBindingsSnapshot &snapshot, const QJsonObject &inventory,
                          StartupRoutingPlan &plan, QString *message, bool automatic);

// Whether the binding names exactly one listed device that is not blocked, has its known jack
// plugged, (when demanded) has a confirmed engine format, and has both channels. An empty
// binding is usable.
bool isBindingUsable(const QJsonObject &binding, const QJsonObject &inventory, bool input,
                     bool demandEngineFormat);

// Appends {role, fromEndpointId, toEndpointId, reason[, sourceId][, bindingId]} for the saved
// binding.
void appendDeviceChange(QJsonArray &changes, const QJsonObject &savedBinding, const QString &role,
                        const QString &toEndpointId, const QString &reason);

// The final check of one planned binding; refuses with the format-wait message when only the
// engine format is unconfirmed on an automatic start.
bool checkPlannedBinding(const QJsonObject &inventory, bool automatic, QString *message,
                         const QJsonObject &binding, bool input);

} // namespace zolv::engine
