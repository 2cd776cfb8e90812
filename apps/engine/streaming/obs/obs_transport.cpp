// The WebSocket transport of the OBS connection: a plain WebSocket to 127.0.0.1 with the sub-protocol
// "obswebsocket.json", one text message sent at a time from a bounded queue, whole text messages of
// at most 1 MiB handed to the protocol. Every connection has a socket of its own; the signals of a
// socket carry the generation it was made in, so that what an older connection still reports is
// dropped.

#include "apps/engine/streaming/obs/obs_connection_data.h"

#include "apps/engine/streaming/obs/obs_limits.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QUrl>
#include <QWebSocketHandshakeOptions>
#include <QWebSocketProtocol>

namespace zolv::engine {

using namespace obs;

namespace {

// Qt names the HTTP status of a refused upgrade only in its error text.
int upgradeStatus(const QString &errorText)
{
    static const QRegularExpression status(QStringLiteral("status code:? *(\\d{3})"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = status.match(errorText);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

} // namespace

void ObsConnection::startTransport()
{
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setMaxAllowedIncomingMessageSize(quint64(kMessageBytes));
    const quint64 generation = d->generation;
    connect(socket, &QWebSocket::connected, this, [this, generation] { onSocketConnected(generation); });
    connect(socket, &QWebSocket::disconnected, this, [this, generation] { onSocketDisconnected(generation); });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, generation] { onSocketError(generation); });
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, generation](const QString &message) { onTextMessage(generation, message); });
    connect(socket, &QWebSocket::binaryFrameReceived, this, [this, generation] { onBinaryMessage(generation); });
    connect(socket, &QWebSocket::bytesWritten, this, [this, generation] { onBytesWritten(generation); });
    d->socket = socket;
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({QStringLiteral("obswebsocket.json")});
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(d->port);
    url.setPath(QStringLiteral("/"));
    // Every fault of the attempt, a refused connection too, arrives through the socket's signals.
    socket->open(url, options);
}

void ObsConnection::closeSocket()
{
    QWebSocket *socket = d->socket;
    d->socket = nullptr;
    if (!socket)
        return;
    // No close frame: the connection just ends, and the socket goes once its own signals are done.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void ObsConnection::onSocketConnected(quint64 generation)
{
    if (generation != d->generation || !d->socket)
        return;
    d->connected = true;
    d->authState = QStringLiteral("awaitingHello");
    emit changed();
}

void ObsConnection::onSocketDisconnected(quint64 generation)
{
    if (generation != d->generation || !d->socket)
        return;
    if (!d->connected) {
        failBeforeUpgrade();
        return;
    }
    const int code = int(d->socket->closeCode());
    if (code == QWebSocketProtocol::CloseCodeTooMuchData)
        fail(QStringLiteral("OBS 消息超过 1 MiB 上限"));
    else if (code == 4009)
        fail(QStringLiteral("OBS 鉴权失败，请检查密码"));
    else
        fail(QStringLiteral("OBS 已关闭连接：%1").arg(code));
}

void ObsConnection::failBeforeUpgrade()
{
    QWebSocket *socket = d->socket;
    const QString text = socket->errorString();
    // Qt reports a refused upgrade without a socket error, a socket that failed with one.
    if (socket->error() == QAbstractSocket::UnknownSocketError || upgradeStatus(text) != 0)
        fail(QStringLiteral("OBS WebSocket 升级失败，HTTP %1；不跟随重定向").arg(upgradeStatus(text)));
    else
        fail(QStringLiteral("OBS 连接错误：%1").arg(int(socket->error())));
}

void ObsConnection::onSocketError(quint64 generation)
{
    if (generation != d->generation || !d->socket)
        return;
    QWebSocket *socket = d->socket;
    if (!d->connected) {
        failBeforeUpgrade();
        return;
    }
    if (d->connected && socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
        fail(QStringLiteral("OBS 消息超过 1 MiB 上限"));
        return;
    }
    fail(QStringLiteral("OBS 连接错误：%1").arg(int(socket->error())));
}

void ObsConnection::onTextMessage(quint64 generation, const QString &message)
{
    if (generation != d->generation || !d->socket)
        return;
    QByteArray bytes = message.toUtf8();
    if (bytes.size() > kMessageBytes) {
        fail(QStringLiteral("OBS 消息超过 1 MiB 上限"));
        return;
    }
    handleMessage(bytes);
}

void ObsConnection::onBinaryMessage(quint64 generation)
{
    if (generation != d->generation || !d->socket)
        return;
    fail(QStringLiteral("OBS 返回了非文本消息"));
}

void ObsConnection::enqueueMessage(const QJsonObject &message)
{
    if (d->sendQueue.size() >= kQueueLimit) {
        fail(QStringLiteral("OBS 请求队列超限"));
        return;
    }
    d->sendQueue.append(QJsonDocument(message).toJson(QJsonDocument::Compact));
    sendNext();
}

void ObsConnection::sendNext()
{
    if (!d->socket || !d->connected || d->unwrittenBytes > 0 || d->sendQueue.isEmpty())
        return;
    QByteArray outgoing = d->sendQueue.takeFirst();
    const QString text = QString::fromUtf8(outgoing);
    wipeBytes(outgoing);
    const qint64 sent = d->socket->sendTextMessage(text);
    if (sent <= 0) {
        fail(QStringLiteral("OBS 发送失败：%1").arg(int(d->socket->error())));
        return;
    }
    // The frame adds its header to what the socket writes; the message counts as written once
    // the socket has written at least its payload.
    d->unwrittenBytes = sent;
}

void ObsConnection::onBytesWritten(quint64 generation)
{
    if (generation != d->generation || !d->socket)
        return;
    // QWebSocket reports the written frame, header included, at once per frame: one report ends the
    // send in flight.
    d->unwrittenBytes = 0;
    sendNext();
}

} // namespace zolv::engine
