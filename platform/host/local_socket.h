#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <sys/un.h>

namespace zolv::platform::host {

// Local sockets of the system live in one directory that only the user can open: "zolv" under
// $XDG_RUNTIME_DIR when that is the user's own private directory, otherwise under the user's data
// location. A socket keeps its logical name as the file name inside that directory, so no other local
// account can serve or claim it.

// The private socket directory, created (mode 0700) when missing. False when it cannot be made or is
// not a plain directory owned by this user.
bool privateSocketDirectory(QString *directory, QString *error);

// Makes the given directory private to the user: created (mode 0700) when missing, closed to others
// when it was opened. False when it cannot be made or is not a plain directory owned by this user.
bool ensurePrivateDirectory(const QString &directory, QString *error);

// The file path of the named socket inside the private directory. The name must be a plain file name
// (no "/", not "." or "..") that fits the socket address.
bool localSocketPath(const QString &name, QString *path, QString *error);

// The socket address of a socket file. False when the path does not fit an address.
bool localSocketAddress(const QString &path, sockaddr_un *address, QString *error);

// Removes a socket file that no process serves any more. Call only while holding the owner lock of the
// name: the file of a live server, and anything that is not a socket, is left alone (false).
bool removeStaleLocalSocket(const QString &path, QString *error);

// True when the peer of a connected local socket runs as this process's user.
bool isSameUserPeer(qintptr socketDescriptor);

// Sends the pieces one after the other on a connected stream socket, in as few system calls as the
// socket takes them, without waiting: the bytes it took (0 when it takes none now, fewer than all
// when it is full), or -1 when it failed (a closed peer raises no signal).
qint64 sendPiecesWithoutWaiting(qintptr socketDescriptor, const QByteArrayView *pieces, std::size_t count);

} // namespace zolv::platform::host
