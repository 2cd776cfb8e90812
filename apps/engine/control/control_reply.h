#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// The reply body every control handler starts from: {"ok": ok, "error": error}.
QJsonObject makeResult(bool ok, const QString &error);

// One message of the control channel: the object's compact JSON followed by one line feed.
QByteArray controlLine(const QJsonObject &message);

// Operations whose successful reply is followed by a state push at once.
bool forcesPublishAfterReply(const QString &op);

} // namespace zolv::engine
