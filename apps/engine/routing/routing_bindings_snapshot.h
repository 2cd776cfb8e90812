#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

// A value copy of the engine's binding state. The routing decisions read this instead of the
// live state, so a decision can be made, compared and thrown away without touching the engine.

namespace zolv::engine {

struct RoutingBindingsSnapshot {
    bool routingInitialized = false; // false until the first bindings were confirmed
    bool bindingsUsable = true;      // false once the engine marked its bindings unusable
    quint64 bindingRevision = 1;     // 1 to 2^53 - 1, raised on every binding change
    QString bindingError;            // the reason stored with the unusable mark, may be empty
    QJsonObject sessionDocument;
    QJsonArray inputBindings;  // {sourceId, endpointId, left, right}
    QJsonArray outputBindings; // {id, mixId, endpointId, left, right}
    QJsonObject previewOutput; // {endpointId, left, right}; empty when no independent monitor

    bool operator==(const RoutingBindingsSnapshot &) const = default;
};

} // namespace zolv::engine
