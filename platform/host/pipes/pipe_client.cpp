/*
 * Connects to a local stream socket and moves exact byte counts over it. open stores the socket
 * only after the connection and the peer's user have been checked, so a stored socket is what
 * makes the client open. read and write both go through transfer, which tries the socket first and
 * waits only when it would block. Failures are reported as false with the reason in the last
 * error; a failed transfer does not say how many bytes had moved.
 */
#include "platform/host/pipes/pipe_client.h"

#include "platform/host/local_socket.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/vocabulary/hresult.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;

// The clock counts in units of 100 ns, so a reading of 5 becomes 500 ns.
qint64 nowNanoseconds(Services &services)
{
    return qint64(services.clock().interruptTime100ns()) * 100;
}

} // namespace

// The connected socket as a wait handle that is signalled while data (or the peer's end) is waiting.
class PipeClient::Readable final : public WaitHandle
{
public:
    explicit Readable(int descriptor)
        : WaitHandle(descriptor, false)
    {
    }
};

PipeClient::PipeClient(Services &services)
    : m_services(services)
{
}

PipeClient::~PipeClient() = default;

bool PipeClient::open(const QString &name)
{
    // Any earlier connection goes first, so a failed open leaves the client closed with a server
    // pid of 0.
    close();
    QString path;
    QString error;
    sockaddr_un address{};
    if (!localSocketPath(name, &path, &error) || !localSocketAddress(path, &address, &error)) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        setLastError(systemErrorFromErrno(errno));
        return false;
    }
    // A non-blocking connect to a local stream socket completes at once or fails at once.
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(descriptor);
        setLastError(kErrorFileNotFound);
        return false;
    }
    // Checked before the descriptor is stored, so no byte is exchanged with a server of another
    // user.
    if (!isSameUserPeer(descriptor)) {
        ::close(descriptor);
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length);
    m_serverPid = std::uint32_t(credentials.pid);
    m_socket = std::make_unique<Readable>(descriptor);
    return true;
}

void PipeClient::close()
{
    m_socket.reset();
    m_serverPid = 0;
}

bool PipeClient::isOpen() const
{
    return m_socket && m_socket->isOpen();
}

bool PipeClient::write(const void *data, std::size_t size, Event *stop, quint32 timeoutMs)
{
    // The const_cast is sound because transfer only reads from the buffer in the Write direction.
    return transfer(const_cast<void *>(data), size, Direction::Write, stop, timeoutMs);
}

bool PipeClient::read(void *data, std::size_t size, Event *stop, quint32 timeoutMs)
{
    return transfer(data, size, Direction::Read, stop, timeoutMs);
}

// Loops until size bytes have moved. The time-out covers the whole transfer, not each piece. Stop
// and deadline are looked at only when the socket would block, so bytes that are ready are still
// moved with a time-out of 0, and a size of 0 succeeds at once on an open client.
bool PipeClient::transfer(void *data, std::size_t size, Direction direction, Event *stop, quint32 timeoutMs)
{
    if (!isOpen()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    auto *bytes = static_cast<std::uint8_t *>(data);
    const qint64 deadline = nowNanoseconds(m_services) + qint64(timeoutMs) * 1'000'000;
    std::size_t moved = 0;
    while (moved < size) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE
        // would by default end the process.
        const ssize_t result = direction == Direction::Read
            ? ::recv(m_socket->descriptor(), bytes + moved, size - moved, MSG_DONTWAIT)
            : ::send(m_socket->descriptor(), bytes + moved, size - moved, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (result > 0) {
            moved += std::size_t(result);
            continue;
        }
        if (result < 0 && errno == EINTR)
            continue;
        // A result of 0 is tested first because errno says nothing about it.
        if (result == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // The peer went away in the middle of a message.
            setLastError(ERROR_INVALID_DATA);
            return false;
        }
        if (stop && stop->isSignalled()) {
            setLastError(ERROR_OPERATION_ABORTED);
            return false;
        }
        const qint64 left = deadline - nowNanoseconds(m_services);
        if (left <= 0) {
            setLastError(ERROR_TIMEOUT);
            return false;
        }
        // Reads wait for data or the stop event; a full send buffer is retried every millisecond.
        WaitHandle *handles[2] = {m_socket.get(), stop};
        // The socket's handle reports incoming data only, so a write leaves it out and waits on
        // stop alone. Reading with a stop event uses first 0 and count 2; writing with one uses
        // first 1 and count 1; writing without one leaves count 0 and sleeps instead.
        const bool reading = direction == Direction::Read;
        const std::size_t first = reading ? 0 : 1;
        const std::size_t count = (reading ? 1 : 0) + (stop ? 1 : 0);
        if (count == 0) {
            m_services.clock().sleepFor(std::chrono::milliseconds(1));
            continue;
        }
        // Rounded up, so that the last part of a millisecond is waited for and not spun through:
        // 1,500,000 ns left gives 2 ms, and 1 ns gives 1 ms.
        const quint32 waitMs = reading ? quint32((left + 999'999) / 1'000'000) : 1;
        const quint32 woke = m_services.waitAny(std::span<WaitHandle *const>(handles + first, count), waitMs);
        if (woke == kWaitFailed)
            return false;
        // woke counts from the start of the span, so first is added back: for a write, 0 means
        // handles[1], the stop event.
        if (woke != kWaitTimeout && handles[first + woke] == stop) {
            setLastError(ERROR_OPERATION_ABORTED);
            return false;
        }
    }
    return true;
}

} // namespace zolv::platform::host
