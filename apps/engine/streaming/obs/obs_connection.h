#pragma once

// The read-only OBS Studio check: a client of OBS's WebSocket interface (protocol 5) on 127.0.0.1
// that reads the audio input captures and reports whether the chosen one carries the live mix, and
// the once-a-second look for running streaming programs. Main thread only.

#include "apps/engine/streaming/obs/obs_password_store.h"
#include "apps/engine/streaming/obs/streaming_detection.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>

class QWebSocket;

namespace zolv::platform::host {
class Clock;
}

namespace zolv::engine {

class ObsConnection : public QObject
{
    Q_OBJECT

public:
    // What the connection uses of the system; tests give their own.
    struct Environment
    {
        platform::host::Clock *clock = nullptr; // the real clock when none
        std::unique_ptr<ObsPasswordStore> passwords; // the Secret Service when none
        std::unique_ptr<StreamingSystemView> system; // /proc and X11 when none
        QList<CompanionWindowRule> companionRules = companionWindowRules();
        bool pollTimer = true; // tests call poll() themselves
    };

    explicit ObsConnection(QObject *parent = nullptr);
    explicit ObsConnection(Environment environment, QObject *parent = nullptr);
    ~ObsConnection() override;

    // "obsConnect": true when the attempt is under way; otherwise the reason, the connection untouched
    // unless the transport could not start.
    bool connectToObs(const QJsonObject &args, QString &errorText);
    // "obsDisconnect", and the reset every failure and every new attempt goes through.
    void disconnectFromObs();
    // "obsRefresh": lists the inputs again once identified; nothing before.
    void refreshInputs();
    // The report under "obs".
    QJsonObject statusJson() const;
    void setEngineReady(bool ready);
    // Resets with the reason shown as "error" and "authState" "failed".
    void fail(const QString &message);
    // Detection, then the time limits; emits changed at its end. Runs every second.
    void poll();

    // One inspected input capture of OBS.
    struct InputState
    {
        QString uuid;
        QString name;
        QString kind;
        QJsonObject settings;
        QJsonObject defaultSettings;
        QJsonObject audioTracks;
        QSet<QString> answered;
        QJsonValue muted = QJsonValue::Null;
        QString monitorType;
        double peak = 0;
        qint64 meterAt = -1;
        bool videoActive = false;
    };

    struct PendingRequest
    {
        QString requestType;
        QString inputUuid;
        qint64 sentAt = 0;
    };

signals:
    void changed();

private:
    struct Data;

    qint64 now() const;
    // Transport (obs_transport.cpp).
    void startTransport();
    void closeSocket();
    void enqueueMessage(const QJsonObject &message);
    void sendNext();
    void onSocketConnected(quint64 generation);
    void onSocketDisconnected(quint64 generation);
    void onSocketError(quint64 generation);
    void failBeforeUpgrade();
    void onTextMessage(quint64 generation, const QString &message);
    void onBinaryMessage(quint64 generation);
    void onBytesWritten(quint64 generation);
    // Protocol (obs_protocol.cpp).
    void handleMessage(const QByteArray &message);
    void handleHello(const QJsonObject &data);
    void handleIdentified(const QJsonObject &data);
    void handleResponse(const QJsonObject &data);
    void handleSuccess(const PendingRequest &request, const QJsonObject &response);
    void handleInputList(const QJsonObject &response);
    void handleInputAnswer(const PendingRequest &request, const QJsonObject &response);
    void handleEvent(const QJsonObject &data);
    void sendRequest(const QString &type, const QJsonObject &data, const QString &inputUuid);
    // Detection (obs_connection.cpp).
    void detectStreamingPrograms();

    std::unique_ptr<Data> d;
};

// The obs-websocket authentication string: Base64(SHA-256(Base64(SHA-256(password + salt)) + challenge)).
// The intermediate secret is wiped before it is released.
QByteArray obsAuthenticationString(const QByteArray &password, const QByteArray &salt, const QByteArray &challenge);

// Overwrites the bytes with zeros and empties the array.
void wipeBytes(QByteArray &bytes);

} // namespace zolv::engine
