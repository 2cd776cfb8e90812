#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QJsonValue>
#include <QLocalSocket>
#include <QString>

#include <functional>

// A real control-channel client for tests: connects to the engine's socket, reads its state pushes and
// stamps requests with the engine instance and owner generation learnt from the first push. Every wait
// spins the event loop, so an engine in the same thread keeps being served.
class ControlTestClient
{
public:
    static constexpr int kWaitMs = 5000;

    // Runs the event loop until done() holds or the time is up; wakes on every event, so a reply in
    // the same thread is seen without polling delays.
    static bool spinUntil(const std::function<bool()> &done, int timeoutMs = kWaitMs);

    // Connects and reads the first state push; false when either fails within the time.
    bool connectTo(const QString &socketPath, int timeoutMs = kWaitMs);
    // Reads the first state push of a connection made through socket(); false when none comes.
    bool awaitFirstState(int timeoutMs = kWaitMs);
    bool waitForDisconnected(int timeoutMs = kWaitMs);
    bool isConnected() const;
    // The engine closed the connection and every line it sent has been read: nothing more can come.
    bool hasEnded() const;

    // The next complete line as a JSON object (empty object on time-out, bad JSON or an ended
    // connection, which is not waited on).
    QJsonObject readMessage(int timeoutMs = kWaitMs);
    QByteArray readLine(int timeoutMs = kWaitMs);
    // True when no byte arrives for the given time.
    bool staysQuiet(int milliseconds);

    void write(const QByteArray &bytes);
    // A request line stamped for the current connection; "args" omitted when undefined.
    QByteArray requestLine(const QJsonValue &id, const QString &op, const QJsonValue &args = QJsonValue(QJsonValue::Undefined)) const;
    // The acknowledgements that arrive until none has come for `quietMs`, state pushes passed over.
    QList<QJsonObject> acks(int quietMs = 300);
    // The same, but the first acknowledgement is waited for as long as any reply (a slow machine's
    // answer is no quiet line), for a request that must be answered.
    QList<QJsonObject> acksFromFirst(int quietMs = 300);
    // Writes the request and reads its acknowledgement, passing over state pushes.
    QJsonObject request(const QJsonValue &id, const QString &op, const QJsonValue &args = QJsonValue(QJsonValue::Undefined));
    // The newest state the engine pushed: every message already waiting is read (the engine pushes
    // while audio runs, and a test that did not read for a while has a backlog of old states), and
    // one more is waited for when none was waiting.
    QJsonObject newestState();
    // newestState(), or when no push comes the last state a request passed over: the engine's state
    // as the client last saw it, for a test that needs the state without causing a push.
    QJsonObject latestState();

    QJsonObject firstState() const { return m_firstState; }
    // The last state push a request passed over while it waited for its reply (empty before one).
    QJsonObject lastPassedState() const { return m_lastPassedState; }
    QString engineInstance() const;
    QString ownerGeneration() const;
    QLocalSocket &socket() { return m_socket; }

private:
    QLocalSocket m_socket;
    QJsonObject m_firstState;
    QJsonObject m_lastPassedState;
};
