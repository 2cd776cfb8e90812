#pragma once

#include "platform/host/timing/services.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zolv::platform::host {

class Event;

// The client end of a named pipe: a Unix stream socket in the private socket directory. Transfers move
// an exact byte count under a time-out and a stop event; a failure leaves lastError() at 13 (the peer
// closed or moved fewer bytes), 1460 (time-out) or 995 (stop), and the stream is then unusable. The
// time-out runs on the given services' clock.
//
// Thread use: one thread at a time; the stop event may be signalled from any thread.
class PipeClient
{
public:
    explicit PipeClient(Services &services = realServices());
    ~PipeClient();
    PipeClient(const PipeClient &) = delete;
    PipeClient &operator=(const PipeClient &) = delete;

    // Connects to the pipe of that name. False with lastError(): 2 when nobody serves it, 5 when the
    // server runs as another user.
    bool open(const QString &name);
    void close();
    bool isOpen() const;
    // The process id of the server (from the socket's peer credentials), 0 when not open.
    std::uint32_t serverProcessId() const { return m_serverPid; }

    bool write(const void *data, std::size_t size, Event *stop, quint32 timeoutMs);
    bool read(void *data, std::size_t size, Event *stop, quint32 timeoutMs);

private:
    class Readable;
    enum class Direction { Read, Write };
    bool transfer(void *data, std::size_t size, Direction direction, Event *stop, quint32 timeoutMs);

    Services &m_services;
    std::unique_ptr<Readable> m_socket;
    std::uint32_t m_serverPid = 0;
};

} // namespace zolv::platform::host
