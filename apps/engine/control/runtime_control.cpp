// The engine's side of the control channel up to the dispatcher: listening, admission of one client,
// line framing, request admission and the reset when the client goes.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/devices/discovery_selection.h"
#include "apps/engine/runtime/engine_limits.h"
#include "platform/host/local_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalSocket>

#include <cmath>
#include <limits>

namespace zolv::engine {

namespace {

// Per-connection state kept on the client socket itself.
constexpr char kInputProperty[] = "input";
constexpr char kLastRequestIdProperty[] = "lastRequestId";

const QString &secondClientRefusal()
{
    static const QString text = QStringLiteral("音频引擎已有活动控制连接");
    return text;
}

bool isAdmissibleId(const QJsonValue &id, double lastRequestId)
{
    if (!id.isDouble())
        return false;
    const double value = id.toDouble();
    return std::isfinite(value) && std::floor(value) == value && value >= 1.0 && value <= kMaxRequestId
        && value > lastRequestId;
}

bool isForcedPublishOp(const QString &op)
{
    static const QStringList ops{QStringLiteral("set"), QStringLiteral("preset"), QStringLiteral("scene"),
                                 QStringLiteral("sceneReset"), QStringLiteral("copyVoice"), QStringLiteral("voicePatch")};
    return ops.contains(op);
}

} // namespace

QJsonObject emptyExternalSourceInventory()
{
    return QJsonObject{
        {QStringLiteral("devices"), QJsonArray()},
        {QStringLiteral("processes"), QJsonArray()},
        {QStringLiteral("processSupported"), false},
        {QStringLiteral("sessionDetection"), QStringLiteral("best-effort")},
        {QStringLiteral("captureSemantics"), QStringLiteral("copy-only")},
        {QStringLiteral("originalPlaybackManaged"), false},
        {QStringLiteral("appInputRouted"), false},
    };
}

bool Runtime::listenControlSocket(const QString &name)
{
    QString error;
    if (!m_controlServer->listenPrivate(name, &error))
        return false;
    // Until external sources can be enumerated, the inventory stays the empty one in every mode.
    if (!m_productDiscoverySelected)
        regressionDiscoveryInstalled();
    m_externalSources = emptyExternalSourceInventory();
    return true;
}

void Runtime::acceptControlConnection()
{
    while (m_controlServer->hasPendingConnections()) {
        QLocalSocket *socket = m_controlServer->nextPendingConnection();
        if (!socket)
            return;
        if (m_controlClient) {
            socket->write(controlLine(QJsonObject{{QStringLiteral("type"), QStringLiteral("error")},
                                                  {QStringLiteral("error"), secondClientRefusal()}}));
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromServer();
            continue;
        }
        if (m_ownerGeneration == std::numeric_limits<quint64>::max()) {
            latchExhaustedOwnership();
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromServer();
            continue;
        }
        admitControlClient(socket);
    }
}

void Runtime::admitControlClient(QLocalSocket *socket)
{
    ++m_ownerGeneration;
    m_controlClient = socket;
    m_pendingOutput.clear();
    const quint64 generation = m_ownerGeneration;
    connect(socket, &QLocalSocket::bytesWritten, this, [this, socket] {
        if (socket == m_controlClient)
            flushControlOutput();
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        if (socket != m_controlClient)
            return;
        m_controlClient.clear();
        resetControlClient();
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, generation] { handleControlRequest(socket, generation); });
    socket->setReadBufferSize(kControlReadBufferBytes);
    socket->setProperty(kInputProperty, QByteArray());
    socket->setProperty(kLastRequestIdProperty, 0.0);

    // The first state push goes out unconditionally.
    const QJsonObject snapshot = buildStateSnapshot();
    m_lastSentState = snapshot;
    ++m_stateRevision;
    sendControlMessage(socket, stateMessage(snapshot));
}

void Runtime::handleControlRequest(QLocalSocket *socket, quint64 generation)
{
    const QPointer<QLocalSocket> guard(socket);
    const auto stillCurrent = [&] {
        return guard && guard == m_controlClient && m_ownerGeneration == generation
            && guard->state() == QLocalSocket::ConnectedState;
    };
    if (!stillCurrent())
        return;

    QByteArray input = socket->property(kInputProperty).toByteArray();
    socket->setProperty(kInputProperty, QByteArray());
    input.append(socket->readAll());

    qsizetype lineStart = 0;
    while (stillCurrent()) {
        const qsizetype lineEnd = input.indexOf('\n', lineStart);
        if (lineEnd < 0) {
            if (input.size() - lineStart >= kControlReadBufferBytes) {
                disconnectControlClient();
                return;
            }
            socket->setProperty(kInputProperty, input.mid(lineStart));
            publishState(false);
            return;
        }
        if (lineEnd - lineStart > kMaxRequestLineBytes) {
            disconnectControlClient();
            return;
        }
        const QByteArray text = input.mid(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            disconnectControlClient();
            return;
        }
        const QJsonObject request = document.object();
        const QString op = request.value(QStringLiteral("op")).toString();
        const QJsonObject reply = admitAndDispatch(socket, request, generation);
        if (!stillCurrent())
            return;
        sendControlMessage(socket, controlLine(makeAck(reply, request.value(QStringLiteral("id")), generation, faultEpoch())));
        if (reply.value(QStringLiteral("ok")).toBool() && isForcedPublishOp(op))
            publishState(true);
    }
}

QJsonObject Runtime::admitAndDispatch(QLocalSocket *socket, const QJsonObject &request, quint64 generation)
{
    // JSON equality: a number where a string belongs never matches.
    if (request.value(QStringLiteral("engineInstance")) != QJsonValue(m_engineInstance)
        || request.value(QStringLiteral("ownerGeneration")) != QJsonValue(QString::number(generation)))
        return makeResult(false, QStringLiteral("控制权限与当前连接不匹配，请重新连接后重试"));

    const QJsonValue id = request.value(QStringLiteral("id"));
    if (!isAdmissibleId(id, socket->property(kLastRequestIdProperty).toDouble()))
        return makeResult(false, QStringLiteral("请求编号必须是严格递增的正安全整数，重复或旧请求未执行"));

    const QJsonValue op = request.value(QStringLiteral("op"));
    const QJsonValue args = request.value(QStringLiteral("args"));
    if (!op.isString() || !(args.isUndefined() || args.isObject()))
        return makeResult(false, QStringLiteral("无效控制消息"));

    socket->setProperty(kLastRequestIdProperty, id.toDouble());
    return dispatchControlCommand(op.toString(), args.toObject(), false);
}

void Runtime::disconnectControlClient()
{
    if (m_controlClient)
        m_controlClient->disconnectFromServer();
}

void Runtime::resetControlClient()
{
    if (m_ownerGeneration == std::numeric_limits<quint64>::max())
        latchExhaustedOwnership();
    else
        ++m_ownerGeneration;
    m_pendingOutput.clear();
    m_safetyStop.exchange(1);
    m_errorText = QStringLiteral("控制连接中断，已停止音频；静音开关保持用户选择");
}

} // namespace zolv::engine
