#pragma once

#include <QJsonObject>
#include <QString>

// Keeps the engine's two mix targets (monitor and live), held as a panel scene of schema 4, in
// step with the session document. Plain functions over JSON values; any thread.
namespace zolv::session {

// The panel scene that the document implies: each target's master level, mute, limiter and duck
// from its mix, each source's level and mute from its send and channel, and the voice chain from
// the "voice" effect on the microphone send. What the document does not hold keeps its value
// from previous (or the target defaults when previous has no such target). Never fails.
QJsonObject panelSettingsFromDocument(const QJsonObject &document, const QJsonObject &previous);

// Writes a panel scene into the document, three-way: with a non-empty previous scene only what
// differs between previous and scene is written, so edits made in the document meanwhile stay.
// Mixes and sends that the document no longer has are not re-created; the capture mix is never
// touched. The document is replaced only when the result normalises; otherwise error holds the
// refusal of the panel scene migration or of the normalisation.
bool applyPanelSceneToDocument(QJsonObject &document, const QJsonObject &scene, QString &error,
                               const QJsonObject &previous = QJsonObject());

// Writes into current every member of updated, except, when hasPrevious, those that old holds
// with an equal value (deep comparison). Members only current has stay.
QJsonObject mergeChangedMembers(bool hasPrevious, QJsonObject current, const QJsonObject &updated,
                                const QJsonObject &old);

} // namespace zolv::session
