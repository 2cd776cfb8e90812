/*
 * Wraps a timerfd: arming sets a relative expiry, and waiting polls the descriptor and then reads
 * it. The descriptor is the only state; if its creation failed it is negative, and arming and
 * waiting both report failure. A wait succeeds only once the read has taken the expiration count,
 * since that read is what clears the signal.
 */
#include "platform/host/waitable_timer.h"

#include "platform/host/clock.h"
#include "platform/host/wait_result.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace zolv::platform::host {

WaitableTimer::WaitableTimer()
    : m_descriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))
{
}

WaitableTimer::~WaitableTimer()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

bool WaitableTimer::isValid() const
{
    return m_descriptor >= 0;
}

bool WaitableTimer::armRelative(qint64 due100ns)
{
    if (m_descriptor < 0)
        return false;
    // An it_value of zero would disarm; the shortest real due time is one nanosecond.
    const qint64 dueNanoseconds = due100ns > 0 ? due100ns * kNanosecondsPer100ns : 1;
    itimerspec spec{};
    // A due time of 15000000 units is 1500000000 ns, split into 1 s and 500000000 ns. The interval
    // stays zero, so the timer does not repeat.
    spec.it_value.tv_sec = time_t(dueNanoseconds / kNanosecondsPerSecond);
    spec.it_value.tv_nsec = long(dueNanoseconds % kNanosecondsPerSecond);
    return ::timerfd_settime(m_descriptor, 0, &spec, nullptr) == 0;
}

quint32 WaitableTimer::wait(quint32 timeoutMs)
{
    if (m_descriptor < 0)
        return kWaitFailed;
    const bool infinite = timeoutMs == kInfiniteWait;
    // One fixed deadline keeps interrupted or repeated polls from lengthening the wait.
    const qint64 deadline = monotonicNanoseconds() + qint64(timeoutMs) * kNanosecondsPerMillisecond;
    for (;;) {
        int pollTimeout = -1;
        if (!infinite) {
            const qint64 left = deadline - monotonicNanoseconds();
            // Rounded up so that poll does not give up before the deadline: 1200000 ns left become
            // 2 ms, not 1.
            pollTimeout = left <= 0 ? 0 : int((left + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond);
        }
        pollfd entry{m_descriptor, POLLIN, 0};
        const int ready = ::poll(&entry, 1, pollTimeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return kWaitFailed;
        }
        if (ready == 0)
            return kWaitTimeout;
        std::uint64_t expirations = 0;
        if (::read(m_descriptor, &expirations, sizeof expirations) == ssize_t(sizeof expirations))
            return kWaitObject0;
        // The descriptor is non-blocking, so a signal that is already gone gives EAGAIN here
        // instead of a read that sleeps past the time-out.
        if (errno != EAGAIN && errno != EINTR)
            return kWaitFailed;
        // Re-armed by nobody but consumed elsewhere: wait on for the rest of the time-out.
    }
}

} // namespace zolv::platform::host
