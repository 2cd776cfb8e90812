/*
 * Drives a control session against a running engine: opening the socket, writing
 * newline-terminated JSON requests and waiting for the outcome. Sending never waits for an answer;
 * acknowledgements reach the reader only while events are dispatched, as the waits here do.
 */
#include "apps/engine/selftest/contracts/panel/panel_socket_client.h"

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/selftest/contracts/panel/panel_helpers.h"
#include "platform/host/local_socket.h"

#include <QJsonDocument>

namespace zolv::engine::contracts {

namespace {

constexpr int kSocketWaitMs = 3000;

} // namespace

bool PanelSocketClient::open(const QString &name)
{
    // The engine's sockets live at the platform's path for the name (same-user access).
    QString path;
    QString error;
    if (!platform::host::localSocketPath(name, &path, &error))
        return false;
    // Connecting the reader before the connection starts means no early ready-read signal can be
    // missed.
    m_reader.attach(m_socket);
    m_socket.connectToServer(path, QIODevice::ReadWrite);
    return true;
}

bool PanelSocketClient::connectTo(const Runtime &runtime, const QString &name)
{
    if (!open(name))
        return false;
    // Both ends are polled, because the client side can report connected before the runtime has
    // taken the connection.
    return dispatchUntil([this, &runtime] { return m_socket.state() == QLocalSocket::ConnectedState && runtime.controlClient() != nullptr; },
                         kSocketWaitMs);
}

bool PanelSocketClient::send(const Runtime &runtime, int id, const QString &op, const QJsonObject &args)
{
    const QJsonObject request{{QStringLiteral("id"), id},
                              {QStringLiteral("op"), op},
                              {QStringLiteral("args"), args},
                              {QStringLiteral("engineInstance"), runtime.engineInstance()},
                              {QStringLiteral("ownerGeneration"), QString::number(runtime.ownerGeneration())}};
    const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    // A full count means the socket took the whole line into its buffer, not that the engine has
    // read it.
    const bool written = m_socket.write(line) == line.size();
    m_socket.flush();
    return written;
}

bool PanelSocketClient::awaitAcks(qsizetype count)
{
    // The count runs from the reader's creation, since acknowledgements are never cleared: after
    // two awaited replies, the next wait needs 3.
    return dispatchUntil([this, count] { return m_reader.acks().size() >= count; }, kSocketWaitMs);
}

bool PanelSocketClient::disconnectFrom(const Runtime &runtime)
{
    m_socket.disconnectFromServer();
    return dispatchUntil([&runtime] { return runtime.controlClient() == nullptr; }, kSocketWaitMs);
}

} // namespace zolv::engine::contracts
