/*
 * Turns a byte stream into parsed replies, whatever the chunks it arrives in. Attaching makes a
 * socket feed the buffer, and feeding it sorts the finished lines into the two lists.
 */
#include "apps/engine/selftest/contracts/panel/reply_reader.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

namespace zolv::engine::contracts {

void ReplyReader::feed(const QByteArray &bytes)
{
    m_buffer.append(bytes);
    // One call may finish several lines or none: feeding "A\nB" handles A and keeps B, which a
    // later "\n" completes.
    for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject())
            continue;
        const QJsonObject message = document.object();
        const QJsonValue type = message.value(QStringLiteral("type"));
        if (type == QJsonValue(QStringLiteral("ack")))
            m_acks.append(message.value(QStringLiteral("ok")) == QJsonValue(true));
        else if (type == QJsonValue(QStringLiteral("state")))
            m_states.append(message);
    }
}

void ReplyReader::attach(QLocalSocket &socket)
{
    QObject::connect(&socket, &QLocalSocket::readyRead, &socket, [this, &socket] { feed(socket.readAll()); });
}

} // namespace zolv::engine::contracts
