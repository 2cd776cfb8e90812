// Everything the engine writes to its control client: acknowledgements, state pushes under the output
// limits, and the drain before the event loop ends.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/base/engine_limits.h"
#include "apps/engine/control/control_reply.h"
#include "platform/host/local_socket.h"

#include <QDateTime>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>

namespace zolv::engine {

QJsonObject Runtime::makeAck(const QJsonObject &reply, const QJsonValue &id, quint64 generation, quint32 epoch) const
{
    QJsonObject ack = reply;
    ack.insert(QStringLiteral("type"), QStringLiteral("ack"));
    // An absent id stays absent.
    ack.insert(QStringLiteral("id"), id);
    ack.insert(QStringLiteral("engineInstance"), m_engineInstance);
    ack.insert(QStringLiteral("ownerGeneration"), QString::number(generation));
    ack.insert(QStringLiteral("faultEpoch"), double(epoch));
    return ack;
}

bool Runtime::sendControlMessage(QLocalSocket *socket, const QByteArray &message)
{
    if (!socket || socket != connectedControlClient())
        return false;
    // A state forced before this message shows what the message answers: it goes first.
    if (m_control.stateOwedBeforeReply) {
        m_control.stateOwedBeforeReply = false;
        const QByteArray owed = std::exchange(m_control.pendingOutput, QByteArray());
        if (!owed.isEmpty() && !writeControlMessage(socket, owed))
            return false;
    }
    return writeControlMessage(socket, message);
}

bool Runtime::writeControlMessage(QLocalSocket *socket, const QByteArray &message)
{
    const qint64 backlog = socket->bytesToWrite();
    const qint64 length = message.size();
    if (backlog < 0 || length > kMaxControlMessageBytes || backlog > kMaxControlBacklogBytes - length) {
        disconnectControlClient();
        return false;
    }
    if (socket->write(message) < length) {
        socket->abort();
        return false;
    }
    return true;
}

bool Runtime::sendStateStraight(QLocalSocket *socket, const MessagePieces &pieces, qsizetype size)
{
    // Nothing waits in the socket's buffer: the state goes out from the sections' own texts, with
    // no joined copy and no copy into the buffer; only what the socket does not take now waits
    // there. A socket that fails is left to Qt, which reports it as it reports any failed write.
    const qint64 sent = platform::host::sendPiecesWithoutWaiting(socket->socketDescriptor(), pieces.data(), pieces.size());
    if (sent == size)
        return true;
    return writeControlMessage(socket, joinedPieces(pieces, std::max<qint64>(sent, 0)));
}

QByteArray Runtime::stateMessage(const QJsonObject &snapshot, const StateSectionTexts &texts) const
{
    return m_control.stateMessageText.stateLine(double(m_control.stateRevision), snapshot, texts);
}

void Runtime::publishState(bool force)
{
    QLocalSocket *client = connectedControlClient();
    if (!client)
        return;
    if (client->bytesToWrite() > kMaxControlBacklogBytes) {
        disconnectControlClient();
        return;
    }
    StateSectionTexts texts;
    const QJsonObject snapshot = buildStateSnapshot(texts);
    if (audioControlDiagnosticsEnabled())
        writeAudioCountersLine(buildStateSnapshot());
    // The texts first: the readings in them change on almost every push, and comparing the
    // documents walks all the unchanged sections.
    if (!force && texts == m_control.lastSentTexts && snapshot == m_control.lastSentState) {
        flushControlOutput();
        return;
    }
    m_control.lastSentState = snapshot;
    m_control.lastSentTexts = std::move(texts);
    ++m_control.stateRevision;
    const MessagePieces &pieces = m_control.stateMessageText.statePieces(double(m_control.stateRevision), snapshot, m_control.lastSentTexts);
    const qsizetype size = piecesSize(pieces);
    if (size > kMaxControlMessageBytes) {
        disconnectControlClient();
        return;
    }
    if (client->bytesToWrite() == 0) {
        m_control.pendingOutput.clear();
        m_control.stateOwedBeforeReply = false;
        sendStateStraight(client, pieces, size);
        return;
    }
    // One pending slot: a newer state replaces one that has not left yet.
    m_control.pendingOutput = joinedPieces(pieces);
    flushControlOutput();
    if (force && !m_control.pendingOutput.isEmpty())
        m_control.stateOwedBeforeReply = true;
}

void Runtime::flushControlOutput()
{
    QLocalSocket *client = connectedControlClient();
    if (!client)
        return;
    // bytesWritten brings us back once the socket has drained.
    if (client->bytesToWrite() > 0)
        return;
    m_control.stateOwedBeforeReply = false;
    const QByteArray message = std::exchange(m_control.pendingOutput, QByteArray());
    if (!message.isEmpty())
        writeControlMessage(client, message);
}

void Runtime::drainAndQuit(qint64 deadlineMs)
{
    m_control.drainingForQuit = true;
    m_discovery.suspended = true;
    m_discovery.pending = false;
    m_discovery.queueTimer.stop();
    m_discovery.jackPollTimer.stop();
    flushControlOutput();
    if (QLocalSocket *client = controlClient())
        client->flush();
    // The flush may have lost the client.
    const QLocalSocket *client = controlClient();
    const bool unsent = client && (client->bytesToWrite() > 0 || !m_control.pendingOutput.isEmpty());
    // A device task that ends within the drain leaves nothing for the bounded exit to give up on.
    if ((unsent || m_discovery.taskInFlight) && QDateTime::currentMSecsSinceEpoch() < deadlineMs) {
        QTimer::singleShot(kQuitDrainRetryMs, this, [this, deadlineMs] { drainAndQuit(deadlineMs); });
        return;
    }
    m_control.quit(0);
}

} // namespace zolv::engine
