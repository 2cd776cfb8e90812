#include "platform/host/local_server.h"

#include "platform/host/local_socket.h"

#include <QFile>

#include <sys/stat.h>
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
    // Bound in place, never renamed over the path: whatever already lies there (a live server's socket,
    // any other file) makes listening fail instead of being replaced.
    setSocketOptions(QLocalServer::NoOptions);
    if (!listen(path)) {
        *error = errorString();
        return false;
    }
    // The directory already keeps other users out; the socket file is closed to them as well.
    if (::chmod(QFile::encodeName(path).constData(), S_IRWXU) != 0) {
        *error = QStringLiteral("cannot restrict the socket file %1").arg(path);
        close();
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
