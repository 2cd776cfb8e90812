#pragma once

#include <QJsonObject>
#include <QString>

// The one entry point of every edit of a session document. An operation is named by an object
// ("source", "channel", "send", "mix", "effect") and an action joined by a point, for example
// "channel.remove" or "effect.add"; its request carries exactly the keys that action takes.
namespace zolv::session {

// Applies one operation to a copy of the document and replaces the caller's document only when
// the edited copy passes normalisation and validation. Resets error to a null text first; a
// refusal leaves the document untouched and error holding one user message. New objects are
// appended (effects placed by their chain stage) and carry their new id in the document. Reads
// the effect catalog; any thread with a default stack (the graph check takes about 116 KiB of
// it), the caller serialises edits of one document.
bool applySessionOperation(QJsonObject &document, const QString &operation, const QJsonObject &request,
                           QString &error);

} // namespace zolv::session
