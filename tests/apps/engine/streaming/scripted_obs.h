/*
 * Lets a test play the OBS side of a conversation over real local sockets, in the test's own
 * thread. Incoming connections and messages are gathered in public fields while events are being
 * processed, so a test alternates between waiting with `waitFor` and sending one scripted reply.
 * The usual order is listen, wait for the connection, hello, identified, then answers built from
 * the recorded requests, whose ids they echo. The raw server shares none of this: it speaks plain
 * TCP and replies once with bytes chosen beforehand.
 */
#pragma once

// A scripted OBS Studio for the OBS connection's tests: a WebSocket server on 127.0.0.1 that offers
// the sub-protocol "obswebsocket.json", records every message the client sends and sends what the
// test tells it, and a raw TCP server for upgrades that go wrong.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>

namespace fixture {

// Runs the event loop until `done` holds, waking for every event (QTest::qWaitFor and QTRY_ sleep
// between looks, which costs most of these tests' time), at most `timeoutMs`.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    // WaitForMoreEvents blocks until something arrives, so this timer guarantees a wake-up about
    // every 2 ms. Without it a silent socket would keep the loop from looking at the deadline
    // again.
    wake.start(2);
    while (!done()) {
        // Checked after `done`, so a condition that already holds succeeds even with a timeout of
        // 0.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // processEvents leaves deleteLater requests pending when no event loop is running, so they
        // are delivered here by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

class ScriptedObs : public QObject
{
public:
    ScriptedObs()
        : server(QStringLiteral("scripted obs"), QWebSocketServer::NonSecureMode)
    {
        server.setSupportedSubprotocols({QStringLiteral("obswebsocket.json")});
        // One signal may stand for several pending connections, hence the loop. `socket` and
        // `subprotocol` describe the newest connection, while `received` collects the messages of
        // all of them.
        QObject::connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *next = server.nextPendingConnection()) {
                ++connections;
                socket = next;
                subprotocol = next->subprotocol();
                QObject::connect(next, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
                    // Text that is not a JSON object is recorded as an empty object, so it still
                    // counts in `waitForMessages`.
                    received.append(QJsonDocument::fromJson(text.toUtf8()).object());
                });
            }
        });
    }

    bool listen(quint16 port = 0) { return server.listen(QHostAddress::LocalHost, port); }
    int port() const { return server.serverPort(); }

    bool waitForConnection(int count = 1)
    {
        // `connections` does not go down when a client leaves, so the pointer is tested too: it
        // turns null once the newest socket is deleted.
        return waitFor([&] { return connections >= count && socket; });
    }
    bool waitForMessages(int count)
    {
        return waitFor([&] { return received.size() >= count; });
    }
    // The requests the client sent, in order, as {type, id, data}.
    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &message : received) {
            // Op 6 marks a request; the Identify message (op 1) is recorded as well but skipped
            // here, so indexes differ from those in `received`.
            if (message.value(QStringLiteral("op")) == QJsonValue(6))
                found.append(message.value(QStringLiteral("d")).toObject());
        }
        return found;
    }
    QStringList requestTypes() const
    {
        QStringList types;
        for (const QJsonObject &request : requests())
            types.append(request.value(QStringLiteral("requestType")).toString());
        return types;
    }

    // Needs a live `socket`, so wait for a connection first. Takes raw bytes so that a test can
    // send malformed JSON too.
    void sendText(const QByteArray &text) { socket->sendTextMessage(QString::fromUtf8(text)); }
    void send(int op, const QJsonObject &data)
    {
        sendText(QJsonDocument(QJsonObject{{QStringLiteral("op"), op}, {QStringLiteral("d"), data}}).toJson(QJsonDocument::Compact));
    }
    void hello(const QJsonObject &authentication = QJsonObject())
    {
        QJsonObject data{{QStringLiteral("obsStudioVersion"), QStringLiteral("30.2.0")}, {QStringLiteral("obsWebSocketVersion"), QStringLiteral("5.5.0")},
                         {QStringLiteral("rpcVersion"), 1}};
        // The key is left out rather than sent empty, which is how a server without a password
        // says hello.
        if (!authentication.isEmpty())
            data.insert(QStringLiteral("authentication"), authentication);
        send(0, data);
    }
    void identified() { send(2, QJsonObject{{QStringLiteral("negotiatedRpcVersion"), 1}}); }
    void answer(const QJsonObject &request, const QJsonObject &responseData, int code = 100)
    {
        // Type and id are copied from the recorded request so that the client can match them. Code
        // 100 gives result true; 604, for example, gives result false with the same code.
        send(7, QJsonObject{{QStringLiteral("requestType"), request.value(QStringLiteral("requestType"))},
                            {QStringLiteral("requestId"), request.value(QStringLiteral("requestId"))},
                            {QStringLiteral("requestStatus"), QJsonObject{{QStringLiteral("result"), code == 100}, {QStringLiteral("code"), code}}},
                            {QStringLiteral("responseData"), responseData}});
    }
    void event(const QString &type, const QJsonObject &data)
    {
        send(5, QJsonObject{{QStringLiteral("eventType"), type}, {QStringLiteral("eventIntent"), 8}, {QStringLiteral("eventData"), data}});
    }

    QWebSocketServer server;
    // The server owns its sockets; this guarded pointer only observes.
    QPointer<QWebSocket> socket;
    QString subprotocol;
    QList<QJsonObject> received;
    int connections = 0;
};

// A TCP server that answers the upgrade request with fixed bytes and counts its connections.
class RawUpgradeServer : public QObject
{
public:
    explicit RawUpgradeServer(QByteArray reply)
        : m_reply(std::move(reply))
    {
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *next = server.nextPendingConnection()) {
                ++connections;
                QObject::connect(next, &QTcpSocket::readyRead, next, [this, next] {
                    request += next->readAll();
                    // The header may arrive in pieces, so bytes are gathered until the blank line
                    // that ends it. `answered` is shared by all connections: a second one is
                    // counted but gets no reply.
                    if (request.contains("\r\n\r\n") && !answered) {
                        answered = true;
                        next->write(m_reply);
                        next->flush();
                    }
                });
            }
        });
    }
    bool listen() { return server.listen(QHostAddress::LocalHost); }
    int port() const { return server.serverPort(); }

    QTcpServer server;
    QByteArray request;
    bool answered = false;
    int connections = 0;

private:
    QByteArray m_reply;
};

} // namespace fixture
