#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <sys/types.h>

class QLocalSocket;
class QSocketNotifier;

namespace zolv::platform::host {

// The system's local socket server. It listens only inside the private socket directory, binds its
// socket file in place (never over anything that already lies at the path) and hands out only
// connections from processes of the same user; a peer of another user is closed unseen.
//
// It runs its own accept loop. A failed accept (descriptors or memory short) leaves the listening
// socket open: accepting pauses and is retried with a growing back-off until it succeeds again. The
// socket file is checked regularly; when it is gone, a fresh socket is bound at the same path. That is
// safe because the caller holds the owner lock of the name for as long as it listens, so no other
// process owns the name meanwhile; anything else that appears at the path is left alone.
//
// Thread use: the thread that owns the object; its event loop runs the accept loop, the retries and
// the file checks, and every signal is emitted there.
class LocalServer : public QObject
{
    Q_OBJECT

public:
    explicit LocalServer(QObject *parent = nullptr);
    ~LocalServer() override;

    // Listens on the named socket inside the private socket directory, with the socket file open to
    // this user only. Fails when anything already lies at the socket's path.
    bool listenPrivate(const QString &name, QString *error);
    // Stops listening and removes the socket file when it is still this server's own. Connections
    // already handed out or pending stay open.
    void close();
    bool isListening() const;
    // The socket file's path while listening, else empty.
    QString fullServerName() const;

    bool hasPendingConnections() const;
    // The oldest accepted connection not yet taken, or null; it stays a child of the server.
    QLocalSocket *nextPendingConnection();
    // Connections closed because their peer ran as another user.
    quint64 refusedPeerCount() const;

signals:
    // One or more connections are pending.
    void newConnection();
    // Accepting failed with the system's reason; emitted once per stretch of failures.
    void acceptPaused(const QString &reason);
    // The first connection accepted after a pause.
    void acceptResumed();
    // The socket file was gone and a fresh socket listens at the same path again.
    void socketFileRestored(const QString &path);
    // The socket file is gone and cannot be bound again yet; emitted once per loss, retried meanwhile.
    void socketFileRestoreFailed(const QString &reason);

private:
    struct Listener
    {
        int descriptor = -1;
        dev_t device = 0;
        ino_t inode = 0;
    };

    static bool bindInPlace(const QString &path, Listener *listener, QString *error);
    void startListening(const Listener &listener);
    void stopListening();
    void acceptPending();
    void pauseAccepting(int error);
    void retryAccepting();
    bool socketFileIsOwn() const;
    void checkSocketFile();

    QString m_path;
    Listener m_listener;
    QSocketNotifier *m_notifier = nullptr;
    QList<QLocalSocket *> m_pending;
    QTimer m_retryTimer;
    QTimer m_fileCheckTimer;
    int m_retryDelayMs = 0;
    bool m_acceptPaused = false;
    bool m_restoreFailureReported = false;
    std::atomic<quint64> m_refusedPeers{0};
};

} // namespace zolv::platform::host
