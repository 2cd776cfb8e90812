#pragma once

#include <QJsonDocument>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace zolv::engine {

class SettingsStore;

// One settings key and the value to store; an invalid value removes the key.
using SettingsBatch = QList<QPair<QString, QVariant>>;

inline const QString kRoutingWritePendingKey = QStringLiteral("devices/routingWritePendingV1");

// Writes the batch under the pending marker: marker set and synced, values written and synced, marker
// removed and synced. A failed sync puts the marker back, rolls the values back when they had been
// written, and returns false with the error text; the marker then stays for the next start to find.
bool writeSettingsWithPendingMarker(SettingsStore &store, const SettingsBatch &values, QString &error);

// The routing gate: while the bindings are unusable nothing is written and the error is the binding
// error; a failed write leaves them unusable for the rest of the run, with its text as the binding error.
bool writeRoutingSettings(SettingsStore &store, bool &bindingsUsable, QString &bindingError, const SettingsBatch &values,
                          QString &error);

// The keys a routing save of the scene writes, which a start commit also snapshots to undo it.
QStringList routingSaveKeys(const QString &scene);

// The stored text parsed as JSON when it is at most maxBytes long and parses without error.
std::optional<QJsonDocument> storedJson(const QVariant &value, qsizetype maxBytes);

} // namespace zolv::engine
