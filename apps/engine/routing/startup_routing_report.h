#pragma once

#include "apps/engine/routing/routing_bindings_snapshot.h"

#include <QJsonObject>

// Which input, monitor and output the engine would start on now, and whether it can start at
// all: the same decision a start makes, as the report the state carries under "startupRouting".
// The Runtime's planStartupRouting calls this with its snapshot and current inventory.
// Main thread in practice; pure, any thread allowed.

namespace zolv::engine {

// {initialized, valid, revision, input, monitor, output, inputReady, monitorReady, outputReady,
//  ready, error, autoResolved, preferred}. Never fails: a refused plan shows as not resolved
// with its message.
QJsonObject planStartupRouting(const RoutingBindingsSnapshot &snapshot, const QJsonObject &inventory);

} // namespace zolv::engine
