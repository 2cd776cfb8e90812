#pragma once

#include <QJsonObject>

namespace zolv::engine {

// Whether a binding's endpoint can be opened in the engine format: the inventory lists it among its
// inputs (isInput) or outputs, it supports the engine format, and its preferred format has more
// channels than the larger of the binding's "left" and "right". Pure; any thread.
bool isBindingEndpointUsable(const QJsonObject &inventory, const QJsonObject &binding, bool isInput);

} // namespace zolv::engine
