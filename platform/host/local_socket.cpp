/*
 * Keeps the private socket directory, builds socket addresses, clears dead socket files, checks
 * peers and sends gathered data. localSocketPath() joins the first steps: privateSocketDirectory()
 * picks the base, ensurePrivateDirectory() creates and restricts the directory, and
 * localSocketAddress() proves that the path fits. The path and address functions write their
 * result only on success and otherwise fill the error text. Nothing is remembered between calls,
 * so each one looks at the file system afresh.
 */
#include "platform/host/local_socket.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace zolv::platform::host {

namespace {

constexpr char kSocketDirectoryName[] = "zolv";
constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kGroupAndOtherBits = 0077;
// Pieces shorter than this are copied together before a gathered send.
constexpr std::size_t kShortPieceBytes = 1024;

QString systemErrorText(const char *what, const QString &path, int error)
{
    return QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(what), path, QString::fromLocal8Bit(std::strerror(error)));
}

// $XDG_RUNTIME_DIR counts only when it is an absolute directory owned by this user and closed to others.
QString usableRuntimeDirectory()
{
    const QString value = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (value.isEmpty() || !QDir::isAbsolutePath(value))
        return {};
    struct stat info {};
    if (::stat(QFile::encodeName(value).constData(), &info) != 0)
        return {};
    // Any group or other bit disqualifies the directory: 0750 & 0077 leaves 0050, while 0700
    // leaves 0. It is not repaired here; the caller falls back to the data location.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & kGroupAndOtherBits) != 0)
        return {};
    return QDir::cleanPath(value);
}

// A zero character is refused because the system calls take zero-terminated paths and would
// silently cut the name there.
bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

} // namespace

bool ensurePrivateDirectory(const QString &directory, QString *error)
{
    const QByteArray encoded = QFile::encodeName(directory);
    // Creating first and accepting EEXIST avoids a gap between a check and the creation; whatever
    // already lies there is inspected below. Only the last path component is made, so the parent
    // must exist.
    if (::mkdir(encoded.constData(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
        *error = systemErrorText("cannot create", directory, errno);
        return false;
    }
    struct stat info {};
    // lstat() does not follow links, so a symbolic link fails the directory test even when it
    // leads to a directory of this user.
    if (::lstat(encoded.constData(), &info) != 0) {
        *error = systemErrorText("cannot inspect", directory, errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        *error = QStringLiteral("%1 is not a directory owned by this user").arg(directory);
        return false;
    }
    // Reached only for the user's own directory. Mode 0755 leaves 0055 after the mask and is set
    // to 0700; a directory that is already closed is not touched.
    if ((info.st_mode & kGroupAndOtherBits) != 0 && ::chmod(encoded.constData(), kPrivateDirectoryMode) != 0) {
        *error = systemErrorText("cannot restrict", directory, errno);
        return false;
    }
    return true;
}

bool privateSocketDirectory(QString *directory, QString *error)
{
    QString base = usableRuntimeDirectory();
    if (base.isEmpty()) {
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        // ensurePrivateDirectory() makes a single level, so the parents of the fallback location
        // are created here.
        if (base.isEmpty() || !QDir().mkpath(base)) {
            *error = QStringLiteral("no data location for the private socket directory");
            return false;
        }
    }
    const QString path = base + QLatin1Char('/') + QLatin1String(kSocketDirectoryName);
    if (!ensurePrivateDirectory(path, error))
        return false;
    *directory = path;
    return true;
}

bool localSocketPath(const QString &name, QString *path, QString *error)
{
    if (!isPlainFileName(name)) {
        *error = QStringLiteral("socket name is not a plain file name");
        return false;
    }
    QString directory;
    if (!privateSocketDirectory(&directory, error))
        return false;
    const QString candidate = directory + QLatin1Char('/') + name;
    // Built only to test the length, so that a path too long for an address fails here and not
    // later at bind or connect.
    sockaddr_un address{};
    if (!localSocketAddress(candidate, &address, error))
        return false;
    *path = candidate;
    return true;
}

bool localSocketAddress(const QString &path, sockaddr_un *address, QString *error)
{
    // The limit counts encoded bytes, not characters. With the 108-byte sun_path of Linux, 107
    // bytes fit and 108 do not.
    const QByteArray encoded = QFile::encodeName(path);
    // The address needs room for the terminating zero.
    if (encoded.size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        *error = QStringLiteral("socket path is too long: %1").arg(path);
        return false;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // Copies no terminating zero; the cleared structure supplies it.
    std::memcpy(address->sun_path, encoded.constData(), size_t(encoded.size()));
    return true;
}

bool removeStaleLocalSocket(const QString &path, QString *error)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(encoded.constData(), &info) != 0) {
        // A missing file is already the wanted result.
        if (errno == ENOENT)
            return true;
        *error = systemErrorText("cannot inspect", path, errno);
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        *error = QStringLiteral("%1 is not a socket").arg(path);
        return false;
    }
    sockaddr_un address{};
    if (!localSocketAddress(path, &address, error))
        return false;
    // A refused connection proves that nobody serves the file any more.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        *error = systemErrorText("cannot probe", path, errno);
        return false;
    }
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // Saved before close(), which may change errno.
    const int connectError = errno;
    ::close(probe);
    // Only ECONNREFUSED counts as dead. A live server with a full queue answers the non-blocking
    // connect with EAGAIN, and its file must stay.
    if (connected == 0 || connectError != ECONNREFUSED) {
        *error = QStringLiteral("%1 is still served").arg(path);
        return false;
    }
    if (::unlink(encoded.constData()) != 0 && errno != ENOENT) {
        *error = systemErrorText("cannot remove", path, errno);
        return false;
    }
    return true;
}

bool isSameUserPeer(qintptr socketDescriptor)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // When the credentials cannot be read in full, the peer counts as another user. For an
    // accepted connection they are those the peer had when it connected.
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof credentials)
        return false;
    return credentials.uid == ::geteuid();
}

qint64 sendPiecesWithoutWaiting(qintptr socketDescriptor, const QByteArrayView *pieces, std::size_t count)
{
    if (socketDescriptor < 0)
        return -1;
    // The system copies piece by piece, and a piece costs it more than copying a short one here:
    // runs of short pieces go out of one buffer, long pieces from where they are.
    std::size_t shortBytes = 0;
    // The total is needed up front: the vectors will point into the buffer, so it must never grow
    // and move. Pieces of 10, 20, 5000 and 30 bytes need 60 bytes here and end as three vectors of
    // 30, 5000 and 30.
    for (std::size_t index = 0; index < count; ++index)
        if (std::size_t(pieces[index].size()) < kShortPieceBytes)
            shortBytes += std::size_t(pieces[index].size());
    const std::unique_ptr<char[]> gathered = std::make_unique_for_overwrite<char[]>(shortBytes);
    std::vector<iovec> vectors;
    char *end = gathered.get();
    char *runStart = end;
    const auto closeRun = [&] {
        // Two long pieces in a row, or a run of empty ones, leave nothing to add.
        if (end != runStart)
            vectors.push_back({runStart, std::size_t(end - runStart)});
        runStart = end;
    };
    for (std::size_t index = 0; index < count; ++index) {
        const QByteArrayView piece = pieces[index];
        if (std::size_t(piece.size()) < kShortPieceBytes) {
            // An empty piece may have a null pointer, which memcpy() must not get even for zero
            // bytes.
            if (!piece.isEmpty())
                std::memcpy(end, piece.data(), std::size_t(piece.size()));
            end += piece.size();
            continue;
        }
        // The short pieces collected so far come before this one in the stream, so their vector
        // must be added first.
        closeRun();
        // The long piece is sent from the caller's memory, which must stay valid until the
        // function returns. The cast only satisfies iovec; sending does not write there.
        vectors.push_back({const_cast<char *>(piece.data()), std::size_t(piece.size())});
    }
    // Short pieces at the end have no long piece after them to close their run.
    closeRun();

    qint64 sent = 0;
    for (std::size_t next = 0; next < vectors.size();) {
        // One call takes at most IOV_MAX vectors: with a limit of 1024, 2500 vectors go out as
        // 1024, 1024 and 452.
        const std::size_t used = std::min<std::size_t>(vectors.size() - next, IOV_MAX);
        std::size_t batchBytes = 0;
        for (std::size_t index = next; index < next + used; ++index)
            batchBytes += vectors[index].iov_len;
        msghdr message{};
        message.msg_iov = vectors.data() + next;
        message.msg_iovlen = used;
        ssize_t written = -1;
        do {
            // MSG_DONTWAIT keeps the call from waiting even on a blocking descriptor, and
            // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into an error.
            written = ::sendmsg(int(socketDescriptor), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (written < 0 && errno == EINTR);
        // A full socket still reports the bytes of earlier batches, while a real error gives -1
        // even if some went out.
        if (written < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? sent : -1;
        sent += written;
        // After a partial send the next batch would leave a gap in the stream. The caller resumes
        // at the returned offset, counted across the pieces in order.
        if (std::size_t(written) < batchBytes)
            break;
        next += used;
    }
    return sent;
}

} // namespace zolv::platform::host
