#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>

class QLocalSocket;

namespace zolv::engine::contracts {

// The reply reader of the contracts' socket clients: the bytes that arrive are appended to a buffer,
// and every complete line (up to a line feed) is cut off and parsed; a JSON object whose `type` is
// "ack" adds its `ok` (absent or not a boolean: false) to the acknowledgements, one whose `type` is
// "state" is added to the states, both in arrival order. Every other line, text that is not JSON
// included, adds nothing.
class ReplyReader
{
public:
    void feed(const QByteArray &bytes);
    // Reads whatever `socket` has available into the buffer, on each of its ready-read signals,
    // while `socket` lives. The reader must outlive the connection.
    void attach(QLocalSocket &socket);

    const QList<bool> &acks() const { return m_acks; }
    const QList<QJsonObject> &states() const { return m_states; }
    // The bytes of a line not complete yet.
    const QByteArray &pending() const { return m_buffer; }

private:
    QByteArray m_buffer;
    QList<bool> m_acks;
    QList<QJsonObject> m_states;
};

} // namespace zolv::engine::contracts
