/*
 * Collects bytes from a FIFO in bounded, non-blocking steps for the caller to split into lines.
 * The ended flag is never cleared, so later polls return false at once, while bytes already
 * collected stay in the buffer.
 */
#include "platform/route_guardian/process/channel/guardian_input.h"

#include "platform/route_guardian/process/channel/guardian_channel.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zolv::platform::route_guardian {

GuardianInput::GuardianInput(int descriptor) : m_descriptor(descriptor)
{
    struct stat status {};
    // Anything but a FIFO counts as ended from the start.
    if (::fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode))
        m_ended = true;
}

bool GuardianInput::poll()
{
    if (m_ended)
        return false;
    pollfd entry{m_descriptor, POLLIN, 0};
    if (::poll(&entry, 1, 0) < 0) {
        m_ended = true;
        return false;
    }
    int waiting = 0;
    if (::ioctl(m_descriptor, FIONREAD, &waiting) != 0) {
        m_ended = true;
        return false;
    }
    // A hang-up ends the input only when nothing waits, so a closed writer's last bytes are still
    // read.
    if (waiting <= 0) {
        if (entry.revents & (POLLHUP | POLLERR | POLLNVAL))
            m_ended = true;
        return !m_ended;
    }
    char chunk[kChannelReadMaximumBytes];
    // With 5000 bytes waiting, this poll takes 4096 and leaves 904 for the next.
    const ssize_t read = ::read(m_descriptor, chunk, std::min<qsizetype>(waiting, sizeof chunk));
    if (read <= 0) {
        m_ended = true;
        return false;
    }
    m_buffer.append(chunk, qsizetype(read));
    if (m_buffer.size() > kChannelBufferMaximumBytes)
        m_ended = true;
    return !m_ended;
}

} // namespace zolv::platform::route_guardian
