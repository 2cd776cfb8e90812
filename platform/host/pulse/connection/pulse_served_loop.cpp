#include "platform/host/pulse/connection/pulse_served_loop.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>

namespace zolv::platform::host {

namespace {

// A wait's time-out as the loop takes it (microseconds in an int): a longer wait looks again.
constexpr int kLongestServedWaitMs = 1000 * 1000;

int servedLoopTimeoutUsec(int timeoutMs)
{
    return timeoutMs < 0 ? -1 : std::min(timeoutMs, kLongestServedWaitMs) * 1000;
}

} // namespace

// The handle's own descriptor is never signalled: the wake is the flag the loop's callbacks mark.
PulseServedLoop::PulseServedLoop()
    : WaitHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), true)
    , m_loop(pa_mainloop_new())
{
    if (m_loop)
        pa_mainloop_set_poll_func(m_loop, pollWith, this);
}

PulseServedLoop::~PulseServedLoop()
{
    if (m_loop)
        pa_mainloop_free(m_loop);
}

pa_mainloop_api *PulseServedLoop::api() const
{
    return m_loop ? pa_mainloop_get_api(m_loop) : nullptr;
}

bool PulseServedLoop::iterate(int timeoutMs)
{
    return serveWait({}, timeoutMs);
}

bool PulseServedLoop::serveWait(std::span<pollfd> entries, int timeoutMs)
{
    if (!m_loop) {
        errno = EINVAL;
        return false;
    }
    m_waitEntries = entries;
    errno = 0;
    // A failed poll leaves the loop passive, with nothing to dispatch.
    const bool ok = pa_mainloop_prepare(m_loop, servedLoopTimeoutUsec(timeoutMs)) >= 0 && pa_mainloop_poll(m_loop) >= 0
        && pa_mainloop_dispatch(m_loop) >= 0;
    m_waitEntries = {};
    if (!ok && errno == 0)
        errno = EIO;
    return ok;
}

int PulseServedLoop::pollWith(pollfd *loopEntries, unsigned long loopCount, int timeoutMs, void *userdata)
{
    PulseServedLoop &self = *static_cast<PulseServedLoop *>(userdata);
    const std::size_t waitCount = self.m_waitEntries.size();
    if (loopCount + waitCount > self.m_pollEntries.size()) {
        // More than the buffer holds (never seen): the loop alone, briefly, and the wait looks again.
        return ::poll(loopEntries, loopCount, timeoutMs < 0 ? 1 : std::min(timeoutMs, 1));
    }
    pollfd *all = self.m_pollEntries.data();
    std::copy_n(loopEntries, loopCount, all);
    std::copy_n(self.m_waitEntries.data(), waitCount, all + loopCount);
    const int result = ::poll(all, nfds_t(loopCount + waitCount), timeoutMs);
    if (result < 0)
        return result;
    int loopReady = 0;
    for (unsigned long i = 0; i < loopCount; ++i) {
        loopEntries[i].revents = all[i].revents;
        loopReady += all[i].revents != 0;
    }
    for (std::size_t i = 0; i < waitCount; ++i)
        self.m_waitEntries[i].revents = all[loopCount + i].revents;
    // The loop counts its own descriptors only.
    return loopReady;
}

} // namespace zolv::platform::host
