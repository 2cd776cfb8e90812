#include "platform/host/local_server.h"

#include "platform/host/local_socket.h"

#include <unistd.h>

namespace zolv::platform::host {

LocalServer::LocalServer(QObject *parent)
    : QLocalServer(parent)
{
}

bool LocalServer::listenPrivate(const QString &name, QString *error)
{
    QString path;
    if (!localSocketPath(name, &path, error))
        return false;
    setSocketOptions(QLocalServer::UserAccessOption);
    if (!listen(path)) {
        *error = errorString();
        return false;
    }
    return true;
}

quint64 LocalServer::refusedPeerCount() const
{
    return m_refusedPeers.load();
}

void LocalServer::incomingConnection(quintptr socketDescriptor)
{
    if (!isSameUserPeer(qintptr(socketDescriptor))) {
        ::close(int(socketDescriptor));
        m_refusedPeers.fetch_add(1);
        return;
    }
    QLocalServer::incomingConnection(socketDescriptor);
}

} // namespace zolv::platform::host
