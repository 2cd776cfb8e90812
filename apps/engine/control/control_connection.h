#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QPointer>

namespace zolv::engine {

// Frames the bytes of one control connection into lines. Received bytes are appended; a partial line
// stays where it is and only the bytes that arrived since the last look are searched for its end, so
// a long line that comes in many reads is neither copied nor rescanned on every read.
//
// Thread use: the main thread only (with the connection that owns it).
class ControlLineFramer
{
public:
    enum class Framing {
        Line,       // a complete line was taken
        Incomplete, // no complete line yet; wait for more bytes
        Overlong,   // the line is longer than a request may be: drop the client
    };

    void append(const QByteArray &bytes);
    // Takes the next complete line, without its line feed, off the input.
    Framing takeLine(QByteArray *line);
    // Bytes received but not yet framed into a line.
    qsizetype pendingBytes() const;

private:
    QByteArray m_input;
    qsizetype m_lineStart = 0; // taken lines are dropped from the front only once no line is left
    qsizetype m_searched = 0;  // bytes after m_lineStart already known to hold no line feed
};

// What the engine keeps about its one admitted control client.
//
// Thread use: the main thread only.
struct ControlConnection
{
    QPointer<QLocalSocket> socket;
    // The connection generation the client was admitted under.
    quint64 generation = 0;
    // Id of the last request that passed admission on this connection.
    double lastRequestId = 0;
    ControlLineFramer input;
    // A turn that ended with lines left has asked the event loop to come back for them.
    bool continuationQueued = false;
};

} // namespace zolv::engine
