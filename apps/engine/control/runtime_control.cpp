// The engine's side of the control channel up to the dispatcher: listening, admission of one client,
// line framing, request admission and the reset when the client goes.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/base/engine_limits.h"
#include "apps/engine/base/engine_log.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/control/request_id.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/local_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalSocket>
#include <QTimer>

#include <limits>
#include <optional>

namespace zolv::engine {

namespace {

const QString &secondClientRefusal()
{
    static const QString text = QStringLiteral("音频引擎已有活动控制连接");
    return text;
}

} // namespace

QJsonObject emptyExternalSourceInventory()
{
    // Both lists are present but empty, so a reader finds the same keys before the first
    // enumeration.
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
    // Nothing below runs when listening fails, so the refresh timer starts only with a listening
    // server.
    if (!m_control.server->listenPrivate(name, &error))
        return false;
    // Until external sources can be enumerated, the inventory stays the empty one in every mode.
    if (!m_productDiscovery)
        platform::host::regressionDiscoveryInstalled();
    m_applicationSources.listing = emptyExternalSourceInventory();
    m_applicationSources.refreshTimer.start();
    return true;
}

void Runtime::connectControlServer()
{
    using platform::host::LocalServer;
    LocalServer *server = m_control.server.get();
    // `this` is the context object, so Qt drops these connections when the Runtime is destroyed.
    connect(server, &LocalServer::newConnection, this, [this] { acceptControlConnection(); });
    // The server keeps listening through these; the log says what happened.
    connect(server, &LocalServer::acceptPaused, this, [](const QString &reason) {
        writeEngineLog(QStringLiteral("Cannot accept control connections (%1); the control socket stays open and "
                                      "accepting is retried.").arg(reason));
    });
    connect(server, &LocalServer::acceptResumed, this,
            [] { writeEngineLog(QStringLiteral("Accepting control connections again.")); });
    connect(server, &LocalServer::socketFileRestored, this, [](const QString &path) {
        writeEngineLog(QStringLiteral("The control socket file was lost; listening again at %1.").arg(path));
    });
    connect(server, &LocalServer::socketFileRestoreFailed, this, [](const QString &reason) {
        writeEngineLog(QStringLiteral("The control socket file was lost and cannot be restored yet (%1); retrying.").arg(reason));
    });
}

void Runtime::acceptControlConnection()
{
    // One signal may stand for several waiting connections, so all of them are taken. At most one
    // becomes the client.
    while (m_control.server->hasPendingConnections()) {
        QLocalSocket *socket = m_control.server->nextPendingConnection();
        if (!socket)
            return;
        if (controlClient()) {
            socket->write(controlLine(QJsonObject{{QStringLiteral("type"), QStringLiteral("error")},
                                                  {QStringLiteral("error"), secondClientRefusal()}}));
            // Connected before the disconnect is asked for, since the signal may come from within
            // that call. The graceful disconnect still sends the error line written above.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromServer();
            continue;
        }
        // One more step would wrap the counter to 0, the value that stands for no client.
        if (m_routing.ownerGeneration == std::numeric_limits<quint64>::max()) {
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
    // The counter rises on admission and again on loss: from 4, a client gets 5, its going makes
    // it 6 and the next client gets 7. Work stamped with 5 can then never match a later client.
    ++m_routing.ownerGeneration;
    const quint64 generation = m_routing.ownerGeneration;
    // A fresh connection has an empty framer and a last request id of 0, so its ids may start
    // again at 1.
    m_control.connection.emplace();
    m_control.connection->socket = socket;
    m_control.connection->generation = generation;
    m_routing.controlClient = generation;
    m_control.pendingOutput.clear();
    connect(socket, &QLocalSocket::bytesWritten, this, [this, socket] {
        // A signal that arrives late from a former socket must not touch the present client's
        // output.
        if (socket == controlClient())
            flushControlOutput();
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        if (socket != controlClient())
            return;
        // The connection is cleared first, so the reset already runs with no current client.
        m_control.connection.reset();
        resetControlClient();
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, generation] { handleControlRequest(socket, generation); });
    // Qt stops reading at this size, so a client that sends faster than it is served cannot grow
    // the socket's buffer without limit.
    socket->setReadBufferSize(kControlReadBufferBytes);

    // The first state push goes out unconditionally.
    StateSectionTexts texts;
    const QJsonObject snapshot = buildStateSnapshot(texts);
    m_control.lastSentState = snapshot;
    m_control.lastSentTexts = std::move(texts);
    ++m_control.stateRevision;
    sendControlMessage(socket, stateMessage(snapshot, m_control.lastSentTexts));
}

void Runtime::handleControlRequest(QLocalSocket *socket, quint64 generation)
{
    // A command may end the connection while it runs. The guard turns null if the socket is
    // deleted, and it is tested before anything is read through it.
    const QPointer<QLocalSocket> guard(socket);
    const auto stillCurrent = [&] {
        return guard && guard == controlClient() && m_control.connection->generation == generation && m_routing.ownerGeneration == generation
            && guard->state() == QLocalSocket::ConnectedState;
    };
    if (!stillCurrent())
        return;

    // On a queued continuation there may be nothing new to read; the lines already in the framer
    // are still handled.
    m_control.connection->input.append(socket->readAll());
    QByteArray text;
    QElapsedTimer turn;
    turn.start();
    int handled = 0;
    while (stillCurrent()) {
        // A long burst is handled over several turns of the event loop, in order, so that its
        // acknowledgements leave while the rest waits.
        if (handled >= kControlRequestsPerTurn || (handled > 0 && turn.elapsed() >= kControlTurnBudgetMs)) {
            if (m_control.connection->input.pendingBytes() > 0) {
                socket->flush();
                // The flag keeps a single continuation queued. If new bytes arrive first, that
                // call takes the waiting lines from the same framer, and the order holds.
                if (!m_control.connection->continuationQueued) {
                    m_control.connection->continuationQueued = true;
                    QTimer::singleShot(0, this, [this, guard, generation] {
                        // A newer connection has a flag of its own, which an old timer must leave
                        // alone. The call below is harmless then, as it returns at its first
                        // check.
                        if (guard && guard == controlClient() && m_control.connection->generation == generation)
                            m_control.connection->continuationQueued = false;
                        handleControlRequest(guard, generation);
                    });
                }
                return;
            }
        }
        switch (m_control.connection->input.takeLine(&text)) {
        case ControlLineFramer::Framing::Overlong:
            disconnectControlClient();
            return;
        case ControlLineFramer::Framing::Incomplete:
            // With the input used up, one unforced publish covers the whole burst.
            publishState(false);
            return;
        case ControlLineFramer::Framing::Line:
            break;
        }
        ++handled;

        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
        // Text that is not a JSON object has no id to answer, so the client is dropped. An object
        // with wrong fields gets an ordinary refusal.
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            disconnectControlClient();
            return;
        }
        const QJsonObject request = document.object();
        const QString op = request.value(QStringLiteral("op")).toString();
        // A state forced after an earlier reply may wait for the socket like any other push.
        m_control.stateOwedBeforeReply = false;
        const QJsonValue id = request.value(QStringLiteral("id"));
        const std::optional<QJsonObject> refusal = admitRequest(*m_control.connection, request);
        // Behind a held routing write a command waits its turn; it was admitted in arrival order.
        if (!refusal && waitsBehindRoutingWrite(op)) {
            // The generation is kept with the request, so it can be matched to its connection
            // later. The empty last member marks it as a client's request and not one of the
            // engine's own saves.
            m_heldCommands.routingWriteGate.waiting.push_back({op, request.value(QStringLiteral("args")).toObject(), id, generation, {}});
            continue;
        }
        const QJsonObject reply = refusal ? *refusal : dispatchHoldingRoutingWrites(op, request.value(QStringLiteral("args")).toObject());
        // The command itself may have closed the connection or moved the generation on. The reply
        // then has no one to go to, and the framer must not be used again.
        if (!stillCurrent())
            return;
        // A prepared plug-in change answers once it has ended, a binding once its devices are open,
        // a routing change once its write is durable.
        if (attachPendingPluginReply(reply, socket, id, generation))
            continue;
        sendControlMessage(socket, controlLine(makeAck(reply, id, generation, faultEpoch())));
        if (reply.value(QStringLiteral("ok")).toBool() && forcesPublishAfterReply(op))
            publishState(true);
    }
}

// Checks authority first, then the id, then the form of the message, and gives nothing back when
// the request may run.
std::optional<QJsonObject> Runtime::admitRequest(ControlConnection &connection, const QJsonObject &request)
{
    // JSON equality: a number where a string belongs never matches.
    if (request.value(QStringLiteral("engineInstance")) != QJsonValue(m_engineInstance)
        || request.value(QStringLiteral("ownerGeneration")) != QJsonValue(QString::number(connection.generation)))
        return makeResult(false, QStringLiteral("控制权限与当前连接不匹配，请重新连接后重试"));

    const QJsonValue id = request.value(QStringLiteral("id"));
    if (!isAdmissibleId(id, connection.lastRequestId))
        return makeResult(false, QStringLiteral("请求编号必须是严格递增的正安全整数，重复或旧请求未执行"));

    const QJsonValue op = request.value(QStringLiteral("op"));
    const QJsonValue args = request.value(QStringLiteral("args"));
    if (!op.isString() || !(args.isUndefined() || args.isObject()))
        return makeResult(false, QStringLiteral("无效控制消息"));

    // Recorded only after every check, so a refused request does not use up its id: after 7, a
    // request 8 with bad arguments is refused and a corrected 8 still passes.
    connection.lastRequestId = id.toDouble();
    return std::nullopt;
}

// Only closes the socket. The state is reset by the handler of its disconnected signal, which may
// run inside the call below.
void Runtime::disconnectControlClient()
{
    QLocalSocket *client = controlClient();
    if (!client)
        return;
    client->disconnectFromServer();
    // The graceful disconnect waits for the client to take what is queued; one that never reads
    // would stay the current client and shut out every later one.
    if (client->state() != QLocalSocket::UnconnectedState) {
        // The socket may be deleted before the timer fires, so the timer holds a guarded pointer.
        // Aborting emits the disconnect that frees the place for the next client.
        const QPointer<QLocalSocket> closing(client);
        QTimer::singleShot(kControlDisconnectGraceMs, this, [closing] {
            if (closing && closing->state() != QLocalSocket::UnconnectedState)
                closing->abort();
        });
    }
}

void Runtime::resetControlClient()
{
    // 0 means that no client holds control.
    m_routing.controlClient = 0;
    // As on admission, the highest value is latched and never wrapped.
    if (m_routing.ownerGeneration == std::numeric_limits<quint64>::max())
        latchExhaustedOwnership();
    else
        ++m_routing.ownerGeneration;
    // Output queued for the client that left must not reach the next one.
    m_control.pendingOutput.clear();
    m_control.stateOwedBeforeReply = false;
    // Plug-in views were open in the client that went away.
    m_sessionGraph->pluginViewIds.clear();
    // Losing the control client asks for an audio stop, whatever the flag held before.
    m_audioState.safetyStop.exchange(1);
    m_errorText = QStringLiteral("控制连接中断，已停止音频；静音开关保持用户选择");
}

} // namespace zolv::engine
