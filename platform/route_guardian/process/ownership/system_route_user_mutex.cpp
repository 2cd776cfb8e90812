/*
 * Maps the user, and optionally one endpoint, to a lock file and holds it through a non-blocking
 * flock. The open descriptor is the lock: acquisition hands it to the mutex object, whose
 * destructor gives it up.
 */
#include "platform/route_guardian/process/ownership/system_route_user_mutex.h"

#include "platform/host/local_socket.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zolv::platform::route_guardian {

namespace {

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

// The file is not unlinked: otherwise one process could hold the removed file while another locks
// a new one of the same name.
SystemRouteUserMutex::~SystemRouteUserMutex()
{
    ::flock(m_descriptor, LOCK_UN);
    ::close(m_descriptor);
}

QString systemRouteUserMutexName(const QByteArray &endpointId)
{
    QString name = QStringLiteral("Zolv.SystemRoute.User.") + sha256Hex(QByteArray::number(quint64(::getuid())));
    // Hashing keeps bytes such as '/' in an endpoint id out of the file name.
    if (!endpointId.isEmpty())
        name += QStringLiteral(".Monitor.") + sha256Hex(endpointId);
    return name;
}

bool acquireSystemRouteUserMutex(std::unique_ptr<SystemRouteUserMutex> &mutex, QString &error,
                                 const QByteArray &endpointId)
{
    QString directory;
    QString directoryError;
    if (!host::privateSocketDirectory(&directory, &directoryError)) {
        error = QStringLiteral("Cannot identify system-route user token");
        return false;
    }
    const QByteArray path = QFile::encodeName(directory + u'/' + systemRouteUserMutexName(endpointId));
    // O_CLOEXEC matters because an inherited descriptor would keep the flock alive in a started
    // program after this process ends.
    const int descriptor = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        error = QStringLiteral("Cannot acquire the user-wide system-route mutex");
        return false;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno.
        const int lockError = errno;
        ::close(descriptor);
        error = lockError == EWOULDBLOCK ? QStringLiteral("Another system-route guardian or recovery owns this user/session")
                                         : QStringLiteral("Cannot acquire the user-wide system-route mutex");
        return false;
    }
    mutex = std::make_unique<SystemRouteUserMutex>(descriptor);
    return true;
}

} // namespace zolv::platform::route_guardian
