#pragma once

#include "apps/engine/routing/routing_bindings_snapshot.h"

#include <QJsonValue>
#include <QString>

// The all-or-nothing check of saved device bindings: the first broken binding refuses the whole
// set with a message for the user; nothing is repaired, reordered or dropped. It reads only the
// bindings and the session document; whether the devices exist is the plan's business.
// Pure; any thread.

namespace zolv::engine {

// True leaves *error untouched; false sets it (when error is not null) to the refusal.
bool validateSavedBindings(const RoutingBindingsSnapshot &snapshot, QString *error);

// A JSON string of 1 to 2048 UTF-16 code units.
bool isBoundedNonEmptyString(const QJsonValue &value);

} // namespace zolv::engine
