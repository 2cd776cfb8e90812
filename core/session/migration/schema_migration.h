#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::session {

// Turns a panel scene of schema 4 ({"schema": 4, "monitor", "live"}, each a stored mix target)
// into a validated schema-5 document: the default document with each target's master level,
// mute, limiter and duck carried onto its mix, each source level and mute onto the send of that
// source into the target's mix, and the target's voice chain, as stored, onto a "voice" effect
// on its microphone send. Clears error first; on success result is replaced, on refusal it is
// left untouched and error holds the first failing check's message. Any thread.
bool migrateSchema4To5(const QJsonObject &stored, QJsonObject &result, QString &error);

} // namespace zolv::session
