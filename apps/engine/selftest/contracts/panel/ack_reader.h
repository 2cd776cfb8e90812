#pragma once

#include <QByteArray>
#include <QList>

class QLocalSocket;

namespace zolv::engine::contracts {

// The reply reader of the contracts' socket client: the bytes that arrive are appended to a buffer,
// and every complete line (up to a line feed) is cut off and parsed; a JSON object whose `type` is
// "ack" adds its `ok` (absent or not a boolean: false) to the list, in arrival order. Every other
// line, "state" pushes and text that is not JSON included, adds nothing.
class AckReader
{
public:
    void feed(const QByteArray &bytes);
    // Reads whatever `socket` has available into the buffer, on each of its ready-read signals,
    // while `socket` lives. The reader must outlive the connection.
    void attach(QLocalSocket &socket);

    const QList<bool> &acks() const { return m_acks; }
    // The bytes of a line not complete yet.
    const QByteArray &pending() const { return m_buffer; }

private:
    QByteArray m_buffer;
    QList<bool> m_acks;
};

} // namespace zolv::engine::contracts
