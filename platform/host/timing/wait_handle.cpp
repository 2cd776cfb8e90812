#include "platform/host/timing/wait_handle.h"

#include "platform/host/timing/clock.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/vocabulary/hresult.h"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <poll.h>
#include <unistd.h>

namespace zolv::platform::host {

namespace {

thread_local std::uint32_t threadLastError = ERROR_SUCCESS;

} // namespace

std::uint32_t systemErrorFromErrno(int error)
{
    switch (error) {
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

bool WaitHandle::drainSignal(int descriptor)
{
    std::uint64_t value = 0;
    for (;;) {
        if (::read(descriptor, &value, sizeof value) == ssize_t(sizeof value))
            return true;
        if (errno != EINTR)
            return false;
    }
}

std::uint32_t lastError()
{
    return threadLastError;
}

void setLastError(std::uint32_t error)
{
    threadLastError = error;
}

WaitHandle::WaitHandle(int descriptor, bool autoReset)
    : m_descriptor(descriptor)
    , m_autoReset(autoReset)
{
    if (descriptor < 0)
        setLastError(systemErrorFromErrno(errno));
}

WaitHandle::~WaitHandle()
{
    closeDescriptor();
}

void WaitHandle::closeDescriptor()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

bool WaitHandle::isSignalled() const
{
    if (m_descriptor < 0)
        return false;
    pollfd entry{m_descriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

bool WaitHandle::tryAcquire()
{
    if (m_autoReset)
        return m_descriptor >= 0 && drainSignal(m_descriptor);
    return isSignalled();
}

namespace {

// kWaitFailed (with the error) for a bad list, else kWaitTimeout.
quint32 checkWaitList(std::span<WaitHandle *const> handles)
{
    if (handles.empty()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return kWaitFailed;
    }
    for (WaitHandle *handle : handles) {
        if (!handle || !handle->isOpen()) {
            setLastError(ERROR_INVALID_HANDLE);
            return kWaitFailed;
        }
    }
    return kWaitTimeout;
}

} // namespace

quint32 acquireFirstSignalled(std::span<WaitHandle *const> handles)
{
    if (checkWaitList(handles) == kWaitFailed)
        return kWaitFailed;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (handles[i]->tryAcquire())
            return kWaitObject0 + quint32(i);
    }
    return kWaitTimeout;
}

namespace {

// After a served poll: the first handle in list order that the poll saw ready, or a server's own
// handle, whose signal is the mark its callbacks left; a descriptor not ready holds no signal that
// the pass before did not see (one set meanwhile is seen by the next pass).
quint32 acquireReadySignalled(std::span<WaitHandle *const> handles, const pollfd *entries)
{
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const bool candidate = handles[i]->server() != nullptr || entries[i].revents != 0;
        if (candidate && handles[i]->tryAcquire())
            return kWaitObject0 + quint32(i);
    }
    return kWaitTimeout;
}

} // namespace

quint32 waitAny(std::span<WaitHandle *const> handles, quint32 timeoutMs)
{
    constexpr std::size_t kMaximumHandles = 64;
    if (handles.size() > kMaximumHandles) {
        setLastError(ERROR_INVALID_PARAMETER);
        return kWaitFailed;
    }
    const bool infinite = timeoutMs == kInfiniteWait;
    const qint64 deadline = monotonicNanoseconds() + qint64(timeoutMs) * kNanosecondsPerMillisecond;
    pollfd entries[kMaximumHandles];
    // Only what the last poll saw ready (and a server's own mark) can hold a signal the pass before
    // did not see. A served wait looks first in its poll, which sees every descriptor ready now:
    // its thread then pays no call per handle on every wait.
    WaitServer *server = nullptr;
    bool serverPending = false; // a server's handle signalled already: the first pass looks at all
    if (checkWaitList(handles) != kWaitFailed)
        for (WaitHandle *handle : handles)
            if (WaitServer *served = handle->server()) {
                server = server ? server : served;
                serverPending = serverPending || served->pending();
            }
    bool readyOnly = server != nullptr && !serverPending;
    bool firstPoll = true;
    for (std::size_t i = 0; readyOnly && i < handles.size(); ++i)
        entries[i] = pollfd{handles[i]->descriptor(), POLLIN, 0};
    for (;;) {
        const quint32 taken = readyOnly ? acquireReadySignalled(handles, entries) : acquireFirstSignalled(handles);
        if (taken != kWaitTimeout)
            return taken;
        int pollTimeout = -1;
        if (!infinite) {
            const qint64 left = deadline - monotonicNanoseconds();
            if (left <= 0 && !(server && firstPoll))
                return kWaitTimeout;
            pollTimeout = int(std::max<qint64>(0, (left + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond));
        }
        firstPoll = false;
        for (std::size_t i = 0; i < handles.size(); ++i)
            entries[i] = pollfd{handles[i]->descriptor(), POLLIN, 0};
        const bool polled = server ? server->serveWait(std::span<pollfd>(entries, handles.size()), pollTimeout)
                                   : ::poll(entries, nfds_t(handles.size()), pollTimeout) >= 0;
        readyOnly = server != nullptr && polled;
        if (!polled && errno != EINTR) {
            setLastError(systemErrorFromErrno(errno));
            return kWaitFailed;
        }
        // Readable or not, the next pass takes the signal in list order; another waiter may have
        // consumed an auto-reset signal meanwhile, and then the wait goes on for the rest of the time.
    }
}

quint32 waitOne(WaitHandle &handle, quint32 timeoutMs)
{
    WaitHandle *const list[] = {&handle};
    return waitAny(list, timeoutMs);
}

} // namespace zolv::platform::host
