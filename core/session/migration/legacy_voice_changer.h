#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::session {

// Rewrites, in place, the parameters of every "voicechanger" effect of the document's channels,
// sends and mixes that still carry the earlier voice changer's members (pitch correction,
// harmony, "aiVoice") as a current voice changer parameter object. A legacy object must be a
// complete, valid object of that earlier version; one that used a mode the current voice
// changer lacks becomes the defaults with its effect switched off. Locked members that no
// longer exist are dropped from "lockedParameterIds". True when the walk completes (also when
// nothing needed converting); a refusal replaces error and leaves the document partly
// converted, so callers discard it. Any thread.
bool migrateLegacyVoiceChanger(QJsonObject &document, QString &error);

} // namespace zolv::session
