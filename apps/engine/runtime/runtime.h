#pragma once

#include "apps/engine/control/control_connection.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QLocalSocket;

namespace zolv::platform::host {
class LocalServer;
}

namespace zolv::engine {

// The engine's central object. Created once by the entry point after the per-user lock is taken and
// deleted after the event loop ends. It owns the control channel to the one user-interface client:
// the listening socket, admission of one client, line framing and request admission, acknowledgements,
// state pushes under output limits, and the drain before quitting.
//
// Thread use: the main thread only; every method and every socket signal runs there.
class Runtime : public QObject
{
public:
    Runtime(QObject *parent, bool nonIsolated);
    ~Runtime() override;

    // Listens on the named control socket (same-user connections only).
    bool listenControlSocket(const QString &name);

    // Runs one control operation and returns its reply.
    QJsonObject dispatchControlCommand(const QString &op, const QJsonObject &args, bool internal);

    // The full state document pushed to the client.
    QJsonObject buildStateSnapshot() const;

    // The acknowledgement of a request: the reply with "type", "id", "engineInstance",
    // "ownerGeneration" and "faultEpoch" written over it.
    QJsonObject makeAck(const QJsonObject &reply, const QJsonValue &id, quint64 generation, quint32 faultEpoch) const;

    // Writes one message to the current client under the output limits; true when all of it was
    // accepted. A message over the limits disconnects the client, a partial write aborts it.
    bool sendControlMessage(QLocalSocket *socket, const QByteArray &message);

    // Pushes the state when it changed since the last push, or always when forced.
    void publishState(bool force);

    // Hands the one pending state message to the socket once it has nothing else queued.
    void flushControlOutput();

    // Lets queued output reach the client, then quits the event loop; gives up at the deadline
    // (wall-clock milliseconds since the epoch).
    void drainAndQuit(qint64 deadlineMs);

    // The orderly quit of the "shutdown" request and of a termination signal: the drain starts on the
    // next turn of the event loop. Asking again while it is under way changes nothing.
    void quitInOrder();

    QString engineInstance() const;
    quint64 ownerGeneration() const;
    quint32 faultEpoch() const;
    quint64 stateRevision() const;
    QString errorText() const;
    bool safetyStopSet() const;
    bool isDrainingForQuit() const;
    QLocalSocket *controlClient() const;

    // What quits the event loop; the application's loop unless replaced (tests replace it).
    void setQuitHandler(std::function<void(int)> quit);
    // Where the connection generation counter starts (0 unless set); only before the first client.
    // Tests start it near its end to reach the exhausted counter.
    void startOwnerGenerationAt(quint64 generation);

private:
    void connectControlServer();
    void acceptControlConnection();
    void admitControlClient(QLocalSocket *socket);
    void handleControlRequest(QLocalSocket *socket, quint64 generation);
    QJsonObject admitAndDispatch(ControlConnection &connection, const QJsonObject &request);
    void resetControlClient();
    void disconnectControlClient();
    QByteArray stateMessage(const QJsonObject &snapshot) const;
    QLocalSocket *connectedControlClient() const;
    void latchExhaustedOwnership();
    void writeAudioCountersLine(const QJsonObject &snapshot) const;

    bool m_nonIsolated = true;
    bool m_productDiscoverySelected = false;
    QString m_engineInstance;
    std::unique_ptr<platform::host::LocalServer> m_controlServer;
    std::optional<ControlConnection> m_connection;
    quint64 m_ownerGeneration = 0;
    QByteArray m_pendingOutput;
    QJsonObject m_lastSentState;
    quint64 m_stateRevision = 0;
    bool m_drainingForQuit = false;
    bool m_quitScheduled = false;
    QJsonObject m_externalSources;
    QString m_errorText;
    std::atomic<quint64> m_audioOwnershipWord;
    std::atomic<quint8> m_safetyStop{1};
    std::function<void(int)> m_quit;
};

// Makes the engine's one Runtime, without a parent; nonIsolated is false only in isolated server runs.
std::unique_ptr<Runtime> createRuntime(bool nonIsolated);

// The audio control diagnostics switch: on only when ZOLV_AUDIO_CONTROL_DIAGNOSTICS is exactly "1".
// Read once per process, on first use.
bool audioControlDiagnosticsEnabled();
bool isAudioControlDiagnosticsValue(const QByteArray &value);

// The external-source inventory before the first enumeration and under the fixture discovery.
QJsonObject emptyExternalSourceInventory();

} // namespace zolv::engine
