#include "apps/engine/control/control_reply.h"

#include <QJsonDocument>

namespace zolv::engine {

QJsonObject makeResult(bool ok, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("error"), error}};
}

QByteArray controlLine(const QJsonObject &message)
{
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}

} // namespace zolv::engine
