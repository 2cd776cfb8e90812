/*
 * Plays the engine's end of a local socket for the tests: it listens, takes one client at a time,
 * sends it JSON lines and reads its request lines. Waiting means turning the Qt event loop in the
 * calling thread, so a client living in that same thread keeps running while the test waits.
 * Incoming bytes gather in one buffer from which readLine cuts lines; the request readers build on
 * it. Outgoing messages pass through writeRaw. Call listen, then accept, before any exchange.
 */
#include "fake_engine_peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

const QString FakeEnginePeer::kInstance = QStringLiteral("0123456789abcdef0123456789abcdef");

namespace {

// The condition is tested before the deadline, so one that already holds succeeds even with a
// time-out of 0.
bool spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QTest::qSleep(1);
    }
    return true;
}

} // namespace

bool FakeEnginePeer::listen(const QString &name)
{
    QString error;
    return m_server.listenPrivate(name, &error);
}

bool FakeEnginePeer::accept(int timeoutMs)
{
    if (!spinUntil([this] { return m_server.hasPendingConnections(); }, timeoutMs))
        return false;
    m_client = m_server.nextPendingConnection();
    // Bytes left over from an earlier client would otherwise become the start of the new client's
    // first line.
    m_buffer.clear();
    return m_client;
}

void FakeEnginePeer::dropClient()
{
    if (m_client)
        m_client->abort();
    m_client.clear();
}

QJsonObject FakeEnginePeer::stoppedSafety(const QString &ownerGeneration)
{
    return QJsonObject{
        {QStringLiteral("engineInstance"), kInstance},
        {QStringLiteral("ownerGeneration"), ownerGeneration},
        {QStringLiteral("faultEpoch"), 0},
        {QStringLiteral("effectiveSilent"), true},
        {QStringLiteral("reasons"), QJsonArray{QStringLiteral("stopped")}},
        {QStringLiteral("userPanic"), false},
        {QStringLiteral("faultLatched"), false},
        {QStringLiteral("lifecycle"), QStringLiteral("stopped")},
        {QStringLiteral("generation"), QStringLiteral("0")},
        {QStringLiteral("gateToken"), QStringLiteral("0")},
        {QStringLiteral("pendingOperation"), false},
        {QStringLiteral("cleanupPending"), false},
        {QStringLiteral("restartRequired"), false},
    };
}

QJsonObject FakeEnginePeer::stateDocument(const QJsonObject &audioSafety, const QJsonObject &extra)
{
    // The extra members go in first: audioSafety then replaces any member of that name, while a
    // protocolVersion given in extra is kept.
    QJsonObject document = extra;
    document.insert(QStringLiteral("audioSafety"), audioSafety);
    if (!document.contains(QStringLiteral("protocolVersion")))
        document.insert(QStringLiteral("protocolVersion"), 2);
    return document;
}

void FakeEnginePeer::pushState(double revision, const QJsonObject &document)
{
    const QJsonObject message{{QStringLiteral("type"), QStringLiteral("state")},
                              {QStringLiteral("revision"), revision},
                              {QStringLiteral("state"), document}};
    // Compact JSON escapes line feeds inside strings, so the appended one is the only one and ends
    // the message.
    writeRaw(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
}

void FakeEnginePeer::writeRaw(const QByteArray &bytes)
{
    if (!m_client)
        return;
    m_client->write(bytes);
    m_client->flush();
}

void FakeEnginePeer::acknowledge(const QJsonObject &request, const QJsonObject &result)
{
    // The identity members are written over the result, so a result cannot change them; faultEpoch
    // is only filled in when the result has none.
    QJsonObject ack = result;
    ack.insert(QStringLiteral("type"), QStringLiteral("ack"));
    ack.insert(QStringLiteral("id"), request.value(QStringLiteral("id")));
    ack.insert(QStringLiteral("engineInstance"), request.value(QStringLiteral("engineInstance")));
    ack.insert(QStringLiteral("ownerGeneration"), request.value(QStringLiteral("ownerGeneration")));
    if (!ack.contains(QStringLiteral("faultEpoch")))
        ack.insert(QStringLiteral("faultEpoch"), 0);
    writeRaw(QJsonDocument(ack).toJson(QJsonDocument::Compact) + '\n');
}

QByteArray FakeEnginePeer::readLine(int timeoutMs)
{
    const bool complete = spinUntil(
        [this] {
            if (m_client)
                m_buffer.append(m_client->readAll());
            return m_buffer.contains('\n');
        },
        timeoutMs);
    // On time-out a half-received line stays in the buffer, and the next call goes on from it.
    if (!complete)
        return QByteArray();
    const qsizetype end = m_buffer.indexOf('\n');
    const QByteArray line = m_buffer.left(end);
    // With "a\nb\n" buffered, this call returns "a" and leaves "b\n" for the next one.
    m_buffer.remove(0, end + 1);
    return line;
}

QJsonObject FakeEnginePeer::readRequest(int timeoutMs)
{
    return QJsonDocument::fromJson(readLine(timeoutMs)).object();
}

QJsonObject FakeEnginePeer::nextRequest(const QString &op)
{
    // Each round has its own time-out. Requests of other ops are dropped for good, and an empty
    // one, from a time-out or a line that is no JSON object, ends the search.
    for (int i = 0; i < 8; ++i) {
        const QJsonObject request = readRequest();
        if (request.isEmpty() || request.value(QStringLiteral("op")).toString() == op)
            return request;
    }
    return QJsonObject();
}
