#pragma once

#include "platform/host/timing/wait_handle.h"

#include <array>
#include <atomic>
#include <span>

#include <poll.h>

struct pa_mainloop;
struct pa_mainloop_api;

namespace zolv::platform::host {

// libpulse's plain main loop, run by the thread that waits on it rather than by a thread of the
// library's: a wait (waitAny) with this handle in its list polls the loop's sockets and timers
// together with the wait's own descriptors in one poll and runs the loop's callbacks on the waiting
// thread. A callback that has news for that thread marks a wake, which the wait then returns as
// this handle's signal: the server's message wakes the thread once, with no event written between
// threads.
//
// Thread use: one thread at a time runs the loop (waits on the handle, iterates, or frees it), and
// every libpulse object on the loop belongs to that thread; markWake from the loop's callbacks.
class PulseServedLoop final : public WaitHandle, public WaitServer
{
public:
    PulseServedLoop();
    ~PulseServedLoop() override;

    bool valid() const { return m_loop != nullptr && isOpen(); }
    pa_mainloop_api *api() const;

    // Runs the loop once, waiting for at most timeoutMs (-1: no limit): what a wait for the server's
    // answer runs between its checks. False when the loop failed.
    bool iterate(int timeoutMs);
    // Loop thread: the waiting thread has news; its wait returns for this handle.
    void markWake() { m_woken.store(true, std::memory_order_relaxed); }

    bool tryAcquire() override { return m_woken.exchange(false, std::memory_order_relaxed); }
    WaitServer *server() override { return this; }
    bool serveWait(std::span<pollfd> entries, int timeoutMs) override;
    bool pending() const override { return m_woken.load(std::memory_order_relaxed); }

private:
    static int pollWith(pollfd *loopEntries, unsigned long loopCount, int timeoutMs, void *userdata);

    pa_mainloop *m_loop = nullptr;
    std::atomic<bool> m_woken{false};
    std::span<pollfd> m_waitEntries; // the running wait's own descriptors, polled beside the loop's
    std::array<pollfd, 128> m_pollEntries{};
};

} // namespace zolv::platform::host
