#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The routing part of a workspace: input bindings, output bindings, the preview output with its
// mix, gain, mute and copy switch, and the audio mode, as one JSON object of eight keys. Engine and
// desktop program check it with the same rules and messages. Pure functions, any thread.

namespace zolv::session {

// A routing text: a JSON string of 1 to maxLength UTF-16 code units without a control character
// (general category Cc); surrogate halves and format characters pass.
bool isValidRoutingText(const QJsonValue &value, qsizetype maxLength);

// "left" and "right" of the object form a stereo pair: finite integral numbers below 32, "left"
// even and "right" = "left" + 1.
bool isStereoChannelPair(const QJsonObject &binding);

// Checks a workspace routing object against the session document it comes with. The error text is
// emptied first; false leaves one English message in it. Nothing else changes.
bool validateWorkspaceRouting(const QJsonObject &routing, const QJsonObject &document, QString &error);

} // namespace zolv::session
