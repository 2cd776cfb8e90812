/*
 * Accepts local stream connections on the event loop and queues those of the same user until the
 * caller takes them. A bound socket travels as a Listener: bindInPlace() makes it,
 * startListening() puts it in use and stopListening() closes it, both for the first listen and for
 * a replacement after the file is lost. The notifier and the retry timer both lead to
 * acceptPending(), with the notifier off while a retry is due. The device and inode recorded at
 * bind tell whether the file at the path is still this server's.
 */
#include "platform/host/local_server.h"

#include "platform/host/local_socket.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::platform::host {

namespace {

constexpr int kListenBacklog = 50;
constexpr int kFirstAcceptRetryMs = 10;
constexpr int kLongestAcceptRetryMs = 1000;
constexpr int kSocketFileCheckMs = 1000;

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The peer went away between its connect and our accept: nothing to pause for, take the next one.
bool isLostPeerError(int error)
{
    return error == ECONNABORTED || error == EPROTO;
}

} // namespace

LocalServer::LocalServer(QObject *parent)
    : QObject(parent)
{
    // Each failed retry arms the timer again with its own, longer delay.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &LocalServer::retryAccepting);
    m_fileCheckTimer.setInterval(kSocketFileCheckMs);
    connect(&m_fileCheckTimer, &QTimer::timeout, this, &LocalServer::checkSocketFile);
}

LocalServer::~LocalServer()
{
    close();
}

bool LocalServer::listenPrivate(const QString &name, QString *error)
{
    if (isListening()) {
        *error = QStringLiteral("the server already listens on %1").arg(m_path);
        return false;
    }
    QString path;
    if (!localSocketPath(name, &path, error))
        return false;
    Listener listener;
    if (!bindInPlace(path, &listener, error))
        return false;
    // State changes only after the bind succeeded, so a failed call leaves the server closed with
    // an empty path.
    m_path = path;
    m_acceptPaused = false;
    m_restoreFailureReported = false;
    startListening(listener);
    m_fileCheckTimer.start();
    return true;
}

bool LocalServer::bindInPlace(const QString &path, Listener *listener, QString *error)
{
    sockaddr_un address{};
    if (!localSocketAddress(path, &address, error))
        return false;
    // The accept loop runs until the queue is empty, so a blocking socket would stall the event
    // loop on its last accept.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        *error = QStringLiteral("cannot create a socket for %1: %2").arg(path, systemErrorText(errno));
        return false;
    }
    // bind() never replaces what lies at the path: a live server's socket or any other file makes it fail.
    if (::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        *error = QStringLiteral("cannot bind %1: %2").arg(path, systemErrorText(errno));
        ::close(descriptor);
        return false;
    }
    const QByteArray encoded = QFile::encodeName(path);
    // The mode is narrowed before listen(), so no client can connect while the file still has its
    // default mode. lstat() then records the file's identity for socketFileIsOwn().
    struct stat info {};
    // The directory already keeps other users out; the socket file is closed to them as well.
    const bool ready = ::chmod(encoded.constData(), S_IRWXU) == 0 && ::listen(descriptor, kListenBacklog) == 0
        && ::lstat(encoded.constData(), &info) == 0;
    // The chain stops at the first failing call, and its errno is read before close() and unlink()
    // can change it. The file exists since bind() and must go too, or the next bind() at this path
    // would fail.
    if (!ready) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, systemErrorText(errno));
        ::close(descriptor);
        ::unlink(encoded.constData());
        return false;
    }
    *listener = Listener{descriptor, info.st_dev, info.st_ino};
    return true;
}

// Takes over the descriptor. The previous listener must already be stopped, since its descriptor
// and notifier are overwritten here.
void LocalServer::startListening(const Listener &listener)
{
    m_listener = listener;
    m_notifier = new QSocketNotifier(qintptr(listener.descriptor), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LocalServer::acceptPending);
    // While accepting is paused the retry timer, not the notifier, decides when to try again.
    m_notifier->setEnabled(!m_retryTimer.isActive());
}

void LocalServer::stopListening()
{
    if (m_notifier) {
        // Possibly called from inside the notifier's own signal.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_listener.descriptor >= 0)
        ::close(m_listener.descriptor);
    // Descriptor -1 is what isListening() reads as closed, and it makes a second call do nothing.
    m_listener = Listener{};
}

void LocalServer::close()
{
    m_retryTimer.stop();
    m_fileCheckTimer.stop();
    // Must be asked before stopListening(), which clears the device and inode that the answer
    // depends on.
    const bool ownFile = socketFileIsOwn();
    stopListening();
    if (ownFile)
        ::unlink(QFile::encodeName(m_path).constData());
    m_path.clear();
}

bool LocalServer::isListening() const
{
    return m_listener.descriptor >= 0;
}

QString LocalServer::fullServerName() const
{
    return m_path;
}

bool LocalServer::hasPendingConnections() const
{
    return !m_pending.isEmpty();
}

// Call until it returns null: three clients accepted in one round give a single newConnection().
QLocalSocket *LocalServer::nextPendingConnection()
{
    return m_pending.isEmpty() ? nullptr : m_pending.takeFirst();
}

quint64 LocalServer::refusedPeerCount() const
{
    return m_refusedPeers.load();
}

void LocalServer::acceptPending()
{
    bool added = false;
    // Checked on each pass because a receiver of acceptPaused() or acceptResumed() may call
    // close().
    while (isListening()) {
        const int descriptor = ::accept4(m_listener.descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            const int error = errno;
            if (error == EINTR || isLostPeerError(error))
                continue;
            // EAGAIN only means that the queue is empty, the normal end of the loop; other errors,
            // such as running out of descriptors, start a pause.
            if (error != EAGAIN && error != EWOULDBLOCK)
                pauseAccepting(error);
            break;
        }
        // Any successful accept ends the back-off, even when the peer is refused just below.
        m_retryDelayMs = 0;
        if (m_acceptPaused) {
            m_acceptPaused = false;
            emit acceptResumed();
        }
        // Checked before a QLocalSocket exists, so a refused peer never reaches the queue or
        // newConnection().
        if (!isSameUserPeer(qintptr(descriptor))) {
            ::close(descriptor);
            m_refusedPeers.fetch_add(1);
            continue;
        }
        auto *socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(qintptr(descriptor), QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            delete socket;
            ::close(descriptor);
            continue;
        }
        m_pending.append(socket);
        added = true;
    }
    if (added)
        emit newConnection();
}

// The notifier has to be off during the pause: the waiting connection keeps the socket readable,
// so it would fire again at once and spin.
void LocalServer::pauseAccepting(int error)
{
    // The connection stays queued in the listening socket; it is taken once a retry succeeds.
    if (m_notifier)
        m_notifier->setEnabled(false);
    // Successive failures wait 10, 20, 40, 80, 160, 320, 640 and then 1000 ms each time.
    m_retryDelayMs = m_retryDelayMs == 0 ? kFirstAcceptRetryMs : std::min(m_retryDelayMs * 2, kLongestAcceptRetryMs);
    m_retryTimer.start(m_retryDelayMs);
    if (!m_acceptPaused) {
        m_acceptPaused = true;
        emit acceptPaused(systemErrorText(error));
    }
}

void LocalServer::retryAccepting()
{
    if (!isListening())
        return;
    // Enabled before the attempt, so that pauseAccepting() can switch it off again if the attempt
    // fails; the other order would leave it on during the pause.
    m_notifier->setEnabled(true);
    acceptPending();
}

bool LocalServer::socketFileIsOwn() const
{
    if (m_path.isEmpty() || !isListening())
        return false;
    // Inode numbers are unique only within one file system, so the device is compared too. lstat()
    // keeps a symbolic link to the socket from passing as the file itself.
    struct stat info {};
    return ::lstat(QFile::encodeName(m_path).constData(), &info) == 0 && S_ISSOCK(info.st_mode)
        && info.st_dev == m_listener.device && info.st_ino == m_listener.inode;
}

void LocalServer::checkSocketFile()
{
    if (!isListening() || socketFileIsOwn())
        return;
    // A copy, because close() may run during acceptPending() below and clear m_path, while the
    // path is still needed to remove the fresh file.
    const QString path = m_path;
    QString error;
    Listener fresh;
    // The directory may have vanished along with the file, so it is made again first. If something
    // else lies at the path, the bind fails and the old listener stays until a later check
    // succeeds.
    if (!ensurePrivateDirectory(QFileInfo(path).path(), &error) || !bindInPlace(path, &fresh, &error)) {
        if (!m_restoreFailureReported) {
            m_restoreFailureReported = true;
            emit socketFileRestoreFailed(error);
        }
        return;
    }
    // Clients already queued on the old socket are still served before it closes.
    acceptPending();
    if (!isListening()) {
        // Closed by a receiver of the connections just handed out.
        ::close(fresh.descriptor);
        ::unlink(QFile::encodeName(path).constData());
        return;
    }
    stopListening();
    startListening(fresh);
    m_restoreFailureReported = false;
    emit socketFileRestored(path);
}

} // namespace zolv::platform::host
