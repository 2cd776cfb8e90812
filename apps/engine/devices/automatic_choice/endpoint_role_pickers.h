#pragma once

#include <QJsonObject>
#include <QLatin1StringView>
#include <QString>

// Picks one routable entry of an inventory list by role, never guessing among equals. Shared
// by the automatic input choice (list "inputs") and the headphones choice (list "outputs").
// Pure functions; any thread.

namespace zolv::engine {

// Among routable entries (minimumChannels) of known role: those whose role equals role, or also
// "line-level" when not strict. The only match, else the only default match. When neither
// decides and role is "microphone" or "headphones", the role-less entries are read by name
// (pickEndpointByNameRole).
QString pickEndpointByKnownRole(const QJsonObject &inventory, QLatin1StringView listKey,
                                const QString &role, int minimumChannels, bool strict);

// Among routable role-less entries whose names suggest role: the only one, else the only default.
QString pickEndpointByNameRole(const QJsonObject &inventory, QLatin1StringView listKey,
                               const QString &role, int minimumChannels);

} // namespace zolv::engine
