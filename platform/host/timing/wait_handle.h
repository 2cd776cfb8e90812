#pragma once

#include <QtGlobal>

#include <cstdint>
#include <span>

struct pollfd;

namespace zolv::platform::host {

// What a thread serves while it waits on a handle of its own (a sound server connection's main
// loop): the wait hands its poll to it, so that what it serves and the wait's own descriptors are
// polled in one call, and what it serves runs on the waiting thread before the wait looks again.
class WaitServer
{
public:
    virtual ~WaitServer() = default;
    // Polls `entries` together with what it serves for at most timeoutMs (-1: no limit) and runs
    // what came. False (errno set) when the poll failed.
    virtual bool serveWait(std::span<pollfd> entries, int timeoutMs) = 0;
    // Whether its handle holds a signal now (consumes nothing).
    virtual bool pending() const = 0;
};

// Something a thread can wait for: an event or a timer. Backed by a file descriptor that polls
// readable while the handle is signalled. An auto-reset handle is consumed by the wait that returns
// for it; a manual-reset one stays signalled until it is reset. A closed handle has no descriptor,
// and waiting on it fails.
//
// Thread use: any thread may wait on or signal a handle; opening and closing belong to its owner.
class WaitHandle
{
public:
    WaitHandle(const WaitHandle &) = delete;
    WaitHandle &operator=(const WaitHandle &) = delete;
    virtual ~WaitHandle();

    bool isOpen() const { return m_descriptor >= 0; }
    bool isAutoReset() const { return m_autoReset; }
    int descriptor() const { return m_descriptor; }

    // Takes the signal when there is one: consumes it for an auto-reset handle, leaves it for a
    // manual-reset one. Never blocks.
    virtual bool tryAcquire();
    // What a thread waiting on this handle serves while it waits; null for a plain event or timer.
    virtual WaitServer *server() { return nullptr; }
    // Whether the handle is signalled now; consumes nothing.
    bool isSignalled() const;

protected:
    WaitHandle(int descriptor, bool autoReset);
    void closeDescriptor();
    // Empties the descriptor's counter (event) or expiry count (timer); true when it held a signal.
    static bool drainSignal(int descriptor);

private:
    int m_descriptor = -1;
    bool m_autoReset = true;
};

// The system error of the calling thread's last failed wait or handle call (ERROR_INVALID_HANDLE for
// a closed or missing handle).
std::uint32_t lastError();
void setLastError(std::uint32_t error);
// The system error code for an errno value.
std::uint32_t systemErrorFromErrno(int error);

// Waits until one of the handles is signalled or timeoutMs passes on the real clock. Returns
// kWaitObject0 + i for the first signalled handle in list order (consuming it when auto-reset),
// kWaitTimeout after the time-out, kWaitFailed (with lastError()) for a null or closed handle or an
// empty list. A time-out of 0 polls; kInfiniteWait waits without limit. A handle with a server in
// the list has the wait's polls run by that server (the first one listed).
quint32 waitAny(std::span<WaitHandle *const> handles, quint32 timeoutMs);
quint32 waitOne(WaitHandle &handle, quint32 timeoutMs);

// The checks and the non-blocking pass that every implementation of a wait shares: kWaitFailed for a
// bad list, the index of the first handle whose signal was taken, or kWaitTimeout when none was.
quint32 acquireFirstSignalled(std::span<WaitHandle *const> handles);

} // namespace zolv::platform::host
