#pragma once

#include "apps/engine/routing/binding_lookups.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <optional>

// Where a new output binding goes in the list of output bindings, and which existing entries it
// pushes out or runs into. Plain functions over JSON, any thread.

namespace zolv::engine {

// One requested binding: a mix on a channel pair of an endpoint. The pair is kept as JSON values and
// compared as such.
struct OutputBindingRequest
{
    QString id;
    QString mixId;
    QString endpointId;
    QJsonValue left;
    QJsonValue right;
    bool replace = false;
    // The main monitor's binding: every earlier "binding-monitor" entry goes.
    bool monitor = false;
};

// Walks the bindings from the last to the first: an entry on the same endpoint and left channel is
// removed; when it plays another mix that the document still has and replace is false, the walk
// stops with the "bindingConflict" reply naming it. A plain binding that meets its own mix keeps
// that entry's id. On success the binding is appended and nothing is returned.
std::optional<QJsonObject> placeOutputBinding(QJsonArray &outputs, const OutputBindingRequest &request,
                                              const QSet<QString> &documentMixIds);

// The preview's walk: an entry other than the monitor's on the same endpoint and left channel is
// removed with replace, else the walk stops with the "bindingConflict" reply naming it.
std::optional<QJsonObject> clearPreviewPair(QJsonArray &outputs, const QString &endpointId, const QJsonValue &left,
                                            bool replace);

// The outputs hold the monitor binding on this endpoint.
bool hasMonitorBindingFor(const QJsonArray &outputs, const QString &endpointId);

// The "bindingConflict" refusal naming the entry in the way.
QJsonObject bindingConflict(const QJsonObject &existing, const QString &error);

} // namespace zolv::engine
