#pragma once

// The private record of ObsConnection, shared by its .cpp files.

#include "apps/engine/streaming/obs/obs_connection.h"

#include <QStringList>
#include <QWebSocket>

namespace zolv::engine {

struct ObsConnection::Data
{
    QMap<QString, InputState> inputs;          // by UUID
    QMap<QString, PendingRequest> pending;     // by request id text
    QSet<QString> availableRequests;
    QList<QByteArray> sendQueue;
    QByteArray password;                       // wiped whenever dropped
    platform::host::Clock *clock = nullptr;
    QTimer pollTimer;
    QString error;
    QString inputUuid;
    QString expectedDeviceId;
    QString obsVersion;
    QString authState = QStringLiteral("disconnected");
    int port = 4455;
    int expectedTrack = 1;
    quint64 generation = 0;
    quint64 lastRequestId = 0;
    bool connected = false;
    bool identified = false;
    bool helloReceived = false;
    bool authenticationRequired = false;
    bool rememberPassword = false;
    bool engineReady = false;
    bool processDetected = false;
    bool connecting = false;
    QJsonArray detectedClients;
    qint64 connectStartedAt = 0;
    // The socket of the current connection; one of an earlier connection is already on its way out.
    QPointer<QWebSocket> socket;
    // Bytes of the message being sent that the socket has not written yet: one send in flight.
    qint64 unwrittenBytes = 0;
    std::unique_ptr<ObsPasswordStore> passwords;
    std::unique_ptr<StreamingSystemView> system;
    QList<CompanionWindowRule> companionRules;
};

// The five queries asked of every input capture, in order.
const QStringList &perInputRequestTypes();

// OBS's audio input capture on Linux (PulseAudio or PipeWire).
inline constexpr const char *kInputCaptureKind = "pulse_input_capture";

// A JSON string of at most `limit` UTF-16 units without NUL.
bool isBoundedObsText(const QJsonValue &value, int limit);

} // namespace zolv::engine
