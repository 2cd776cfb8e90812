/*
 * Drives one local-socket client by spinning the Qt event loop until a condition holds or a
 * deadline passes. Connecting stores the first state push, and the identity fields inside it are
 * then stamped on every request line. Reading goes from lines to JSON objects, and the request and
 * collecting methods sort those objects by their "type" value. An empty object means that nothing
 * usable came, and the reading loops end on it.
 */
#include "control_test_client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTest>
#include <QTimer>

bool ControlTestClient::spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    // done() is tested before the deadline, so a condition that already holds succeeds even with a
    // time-out of 0.
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    // WaitForMoreEvents blocks until some event comes. This timer supplies one every 5 ms, without
    // which an idle loop would sleep past the deadline.
    wake.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // processEvents() called outside a running event loop leaves deleteLater() objects alone,
        // so their deletion is delivered explicitly here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

bool ControlTestClient::connectTo(const QString &socketPath, int timeoutMs)
{
    m_socket.connectToServer(socketPath);
    // A refused connection ends in the unconnected state at once; only a connecting socket is waited for.
    const bool settled = spinUntil([this] { return m_socket.state() != QLocalSocket::ConnectingState; }, timeoutMs);
    if (!settled || m_socket.state() != QLocalSocket::ConnectedState)
        return false;
    // The time-out starts afresh here, so connecting may take up to twice timeoutMs in all.
    return awaitFirstState(timeoutMs);
}

bool ControlTestClient::awaitFirstState(int timeoutMs)
{
    m_firstState = readMessage(timeoutMs);
    return m_firstState.value(QStringLiteral("type")) == QLatin1String("state");
}

bool ControlTestClient::waitForDisconnected(int timeoutMs)
{
    return spinUntil([this] { return m_socket.state() == QLocalSocket::UnconnectedState; }, timeoutMs);
}

bool ControlTestClient::isConnected() const
{
    return m_socket.state() == QLocalSocket::ConnectedState;
}

bool ControlTestClient::hasEnded() const
{
    return m_socket.state() == QLocalSocket::UnconnectedState && !m_socket.canReadLine();
}

QByteArray ControlTestClient::readLine(int timeoutMs)
{
    // Lines that were buffered before the connection ended are still handed out. An unfinished
    // last line is not: it gives an empty result and stays in the buffer.
    if (!spinUntil([this] { return m_socket.canReadLine() || hasEnded(); }, timeoutMs) || !m_socket.canReadLine())
        return {};
    return m_socket.readLine();
}

QJsonObject ControlTestClient::readMessage(int timeoutMs)
{
    return QJsonDocument::fromJson(readLine(timeoutMs)).object();
}

bool ControlTestClient::staysQuiet(int milliseconds)
{
    // Bytes already buffered count too, so earlier replies must be read first or this returns
    // false at once.
    return !spinUntil([this] { return m_socket.bytesAvailable() > 0; }, milliseconds);
}

void ControlTestClient::write(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

QString ControlTestClient::engineInstance() const
{
    return m_firstState.value(QStringLiteral("state")).toObject().value(QStringLiteral("audioSafety")).toObject()
        .value(QStringLiteral("engineInstance")).toString();
}

QString ControlTestClient::ownerGeneration() const
{
    return m_firstState.value(QStringLiteral("state")).toObject().value(QStringLiteral("audioSafety")).toObject()
        .value(QStringLiteral("ownerGeneration")).toString();
}

QByteArray ControlTestClient::requestLine(const QJsonValue &id, const QString &op, const QJsonValue &args) const
{
    QJsonObject request{
        {QStringLiteral("op"), op},
        {QStringLiteral("engineInstance"), engineInstance()},
        {QStringLiteral("ownerGeneration"), ownerGeneration()},
    };
    request.insert(QStringLiteral("id"), id);
    // Inserting an Undefined value leaves the key out of the object, which is how a request
    // without "args" is made.
    request.insert(QStringLiteral("args"), args);
    return QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
}

QList<QJsonObject> ControlTestClient::acks(int quietMs)
{
    QList<QJsonObject> received;
    for (;;) {
        // Each message restarts the quiet time, state pushes included, so steady pushes prolong
        // this call.
        const QJsonObject message = readMessage(quietMs);
        if (message.isEmpty())
            return received;
        if (message.value(QStringLiteral("type")) == QLatin1String("ack"))
            received.append(message);
    }
}

QList<QJsonObject> ControlTestClient::acksFromFirst(int quietMs)
{
    for (;;) {
        const QJsonObject message = readMessage();
        if (message.isEmpty())
            return {};
        if (message.value(QStringLiteral("type")) == QLatin1String("ack"))
            return QList<QJsonObject>{message} + acks(quietMs);
    }
}

QJsonObject ControlTestClient::request(const QJsonValue &id, const QString &op, const QJsonValue &args)
{
    write(requestLine(id, op, args));
    // State pushes may come at any time (an accepted device inventory always sends one).
    for (;;) {
        // The id is not compared: an older unread acknowledgement would be returned as this
        // request's reply. A time-out gives an empty object, whose type is not "state", and so
        // ends the loop too.
        const QJsonObject message = readMessage();
        if (message.value(QStringLiteral("type")) != QLatin1String("state"))
            return message;
        m_lastPassedState = message.value(QStringLiteral("state")).toObject();
    }
}

QJsonObject ControlTestClient::latestState()
{
    const QJsonObject pushed = newestState();
    return pushed.isEmpty() ? m_lastPassedState : pushed;
}

QJsonObject ControlTestClient::newestState()
{
    QJsonObject state;
    // The first wait is long enough for a push still to come, the later ones only empty the
    // backlog. Acknowledgements met here are dropped, so none should be outstanding.
    for (QJsonObject message = readMessage(1000); !message.isEmpty(); message = readMessage(50))
        if (message.value(QStringLiteral("type")) == QLatin1String("state"))
            state = message.value(QStringLiteral("state")).toObject();
    return state;
}
