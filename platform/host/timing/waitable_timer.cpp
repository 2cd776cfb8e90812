/*
 * Runs a one-shot or periodic timer on a monotonic timerfd whose descriptor the WaitHandle base
 * owns and polls. Arming replaces the previous schedule, and waiting goes through the shared
 * waitOne(), which consumes the expiry. Failures return false and leave their code in lastError().
 */
#include "platform/host/timing/waitable_timer.h"

#include "platform/host/timing/clock.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/vocabulary/hresult.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/timerfd.h>

namespace zolv::platform::host {

// Non-blocking, so that drainSignal() returns false instead of hanging when no expiry is pending.
WaitableTimer::WaitableTimer()
    : WaitHandle(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), true)
{
}

WaitableTimer::~WaitableTimer() = default;

bool WaitableTimer::isValid() const
{
    return isOpen();
}

namespace {

timespec timespecOf(qint64 nanoseconds)
{
    return timespec{time_t(nanoseconds / kNanosecondsPerSecond), long(nanoseconds % kNanosecondsPerSecond)};
}

} // namespace

bool WaitableTimer::armRelative(qint64 due100ns)
{
    return armPeriodic(due100ns, 0);
}

bool WaitableTimer::armPeriodic(qint64 due100ns, qint64 interval100ns)
{
    if (!isOpen()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // An it_value of zero would disarm; the shortest real due time is one nanosecond.
    itimerspec spec{};
    // A due time of 15000 units becomes 1500000 ns, that is 0 s and 1500000 ns; zero or negative
    // fires almost at once.
    spec.it_value = timespecOf(due100ns > 0 ? due100ns * kNanosecondsPer100ns : 1);
    // A zero interval, as armRelative() passes, makes the timer fire once.
    spec.it_interval = timespecOf(std::max<qint64>(interval100ns, 0) * kNanosecondsPer100ns);
    if (::timerfd_settime(descriptor(), 0, &spec, nullptr) != 0) {
        setLastError(systemErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool WaitableTimer::disarm()
{
    if (!isOpen()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const itimerspec none{};
    if (::timerfd_settime(descriptor(), 0, &none, nullptr) != 0) {
        setLastError(systemErrorFromErrno(errno));
        return false;
    }
    drainSignal(descriptor());
    return true;
}

quint32 WaitableTimer::wait(quint32 timeoutMs)
{
    return waitOne(*this, timeoutMs);
}

} // namespace zolv::platform::host
