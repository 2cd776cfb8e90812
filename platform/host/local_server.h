#pragma once

#include <QLocalServer>

#include <atomic>

namespace zolv::platform::host {

// A local socket server that only ever hands out connections from processes of the same user: a peer
// of another user is closed before it becomes a pending connection.
//
// Thread use: the thread that owns the object (its event loop accepts connections).
class LocalServer : public QLocalServer
{
public:
    explicit LocalServer(QObject *parent = nullptr);

    // Listens on the named socket inside the private socket directory, with the socket file open to
    // this user only. Fails when anything already lies at the socket's path.
    bool listenPrivate(const QString &name, QString *error);
    // Connections closed because their peer ran as another user.
    quint64 refusedPeerCount() const;

protected:
    void incomingConnection(quintptr socketDescriptor) override;

private:
    std::atomic<quint64> m_refusedPeers{0};
};

} // namespace zolv::platform::host
