#pragma once

#include "platform/host/local_server.h"

#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>
#include <QString>

// The engine's side of the control socket, played by the test: it sends what a real engine never
// would (oversized lines, foreign identities, broken safety records) and answers only when told to.
class FakeEnginePeer
{
public:
    static constexpr int kWaitMs = 5000;
    // Connecting and the first state wait longer: on a loaded two-core machine the desktop program's
    // connect and retry timers can take several seconds to come round, and a wait ends as soon as the
    // connection is there.
    static constexpr int kConnectWaitMs = 30000;
    static const QString kInstance;

    bool listen(const QString &name);
    // Waits for the client and takes its connection.
    bool accept(int timeoutMs = kConnectWaitMs);
    void dropClient();
    QLocalSocket *client() const { return m_client; }

    // A state document whose audio safety record is complete and says "stopped".
    static QJsonObject stoppedSafety(const QString &ownerGeneration = QStringLiteral("1"));
    static QJsonObject stateDocument(const QJsonObject &audioSafety, const QJsonObject &extra = QJsonObject());
    void pushState(double revision, const QJsonObject &document);
    void writeRaw(const QByteArray &bytes);
    // An acknowledgement of the given request line, stamped with its identity.
    void acknowledge(const QJsonObject &request, const QJsonObject &result = QJsonObject{{QStringLiteral("ok"), true}});

    // The next request line the client wrote, as text without its line feed; empty on time-out.
    QByteArray readLine(int timeoutMs = kWaitMs);
    QJsonObject readRequest(int timeoutMs = kWaitMs);
    // The next request of the given op; up to eight requests of other ops before it are skipped.
    QJsonObject nextRequest(const QString &op);

private:
    zolv::platform::host::LocalServer m_server;
    QPointer<QLocalSocket> m_client;
    QByteArray m_buffer;
};
