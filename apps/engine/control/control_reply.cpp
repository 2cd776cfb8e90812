/*
 * Builds reply bodies and the lines that carry them, and names the operations that force a state
 * push.
 */
#include "apps/engine/control/control_reply.h"

#include <QStringList>

#include <QJsonDocument>

namespace zolv::engine {

QJsonObject makeResult(bool ok, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("error"), error}};
}

QByteArray controlLine(const QJsonObject &message)
{
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // Compact JSON escapes line feeds inside strings, so this one can only mean the end of the
    // message.
    line.append('\n');
    return line;
}

bool forcesPublishAfterReply(const QString &op)
{
    static const QStringList ops{QStringLiteral("set"), QStringLiteral("preset"), QStringLiteral("scene"),
                                 QStringLiteral("sceneReset"), QStringLiteral("copyVoice"), QStringLiteral("voicePatch")};
    return ops.contains(op);
}

} // namespace zolv::engine
