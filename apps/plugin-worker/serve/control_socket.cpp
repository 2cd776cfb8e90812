/*
 * Wraps the system calls on the control socket so that callers learn of a closed or broken
 * connection from return values. A reader peeks first and then asks for no more than the reported
 * count, while the writer loops until everything is sent.
 */
#include "apps/plugin-worker/serve/control_socket.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace zolv::plugin {

bool peekSocket(int socket, qsizetype &available)
{
    int pending = 0;
    if (ioctl(socket, FIONREAD, &pending) != 0 || pending < 0)
        return false;
    available = pending;
    if (pending > 0)
        return true;
    // Nothing to read: a hang-up (or the end of the stream) counts as a failed peek.
    pollfd entry{socket, POLLIN, 0};
    // An interrupted poll says nothing about the socket, so it passes as healthy with 0 bytes
    // available and the next peek decides.
    if (poll(&entry, 1, 0) < 0)
        return errno == EINTR;
    if ((entry.revents & (POLLERR | POLLNVAL)) != 0)
        return false;
    if ((entry.revents & (POLLIN | POLLHUP)) == 0)
        return true;
    // Readable now: bytes that came after the count above, or the end of the stream.
    char next = 0;
    // MSG_PEEK leaves the byte queued. A result of 0 is the end of the stream, which FIONREAD
    // reports just like an idle socket.
    const ssize_t peeked = recv(socket, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked <= 0)
        return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            && (entry.revents & POLLHUP) == 0;
    if (ioctl(socket, FIONREAD, &pending) != 0 || pending <= 0)
        return false;
    available = pending;
    return true;
}

qsizetype readSocket(int socket, void *buffer, qsizetype size)
{
    const ssize_t got = recv(socket, buffer, size_t(size), MSG_DONTWAIT);
    return got < 0 ? -1 : qsizetype(got);
}

bool writeSocket(int socket, const void *buffer, qsizetype size, qsizetype piece)
{
    const auto *bytes = static_cast<const char *>(buffer);
    qsizetype written = 0;
    while (written < size) {
        const qsizetype asked = std::min(piece, size - written);
        // A short send only advances the offset: 10 bytes with a piece of 4 are asked for as 4, 4
        // and 2.
        const ssize_t sent = send(socket, bytes + written, size_t(asked), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0 || sent > asked)
            return false;
        written += sent;
    }
    return true;
}

} // namespace zolv::plugin
