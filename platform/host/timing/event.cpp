/*
 * Keeps the event's state in an eventfd counter: set() adds one, which makes the descriptor
 * readable for a poll, and reset() drains it.
 */
#include "platform/host/timing/event.h"

#include "platform/host/vocabulary/hresult.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zolv::platform::host {

// Non-blocking mode makes a write to a full counter fail with EAGAIN instead of blocking the
// setter.
Event::Event(EventReset reset)
    : WaitHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), reset == EventReset::Automatic)
{
}

Event::~Event() = default;

bool Event::set()
{
    if (!isOpen()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const std::uint64_t one = 1;
    // An interrupted write added nothing, so EINTR repeats it.
    while (::write(descriptor(), &one, sizeof one) != ssize_t(sizeof one)) {
        if (errno == EAGAIN)
            return true; // the counter is saturated: signalled already
        if (errno != EINTR) {
            setLastError(systemErrorFromErrno(errno));
            return false;
        }
    }
    return true;
}

bool Event::reset()
{
    if (!isOpen()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    drainSignal(descriptor());
    return true;
}

void Event::close()
{
    closeDescriptor();
}

} // namespace zolv::platform::host
