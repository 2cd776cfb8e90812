#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::session {

// Takes in a whole session document that does not come from the engine's own current state (a
// committed document, a preset's session, an imported workspace): converts legacy voice changer
// parameters and panel scenes, normalises, and drops every equaliser ownership record except,
// with carryOwnership, those of effects that the current document (target) holds unchanged under
// the same owner with a record that still holds. On success target is replaced by the result; a
// refusal leaves it as it was and error holds the refusing step's message. Any thread.
bool migrateStoredDocument(QJsonObject &target, const QJsonObject &stored, QString &error, bool carryOwnership);

} // namespace zolv::session
