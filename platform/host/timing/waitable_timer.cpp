#include "platform/host/timing/waitable_timer.h"

#include "platform/host/timing/clock.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/vocabulary/hresult.h"

#include <cerrno>
#include <ctime>
#include <sys/timerfd.h>

namespace zolv::platform::host {

WaitableTimer::WaitableTimer()
    : WaitHandle(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), true)
{
}

WaitableTimer::~WaitableTimer() = default;

bool WaitableTimer::isValid() const
{
    return isOpen();
}

bool WaitableTimer::armRelative(qint64 due100ns)
{
    if (!isOpen()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // An it_value of zero would disarm; the shortest real due time is one nanosecond.
    const qint64 dueNanoseconds = due100ns > 0 ? due100ns * kNanosecondsPer100ns : 1;
    itimerspec spec{};
    spec.it_value.tv_sec = time_t(dueNanoseconds / kNanosecondsPerSecond);
    spec.it_value.tv_nsec = long(dueNanoseconds % kNanosecondsPerSecond);
    if (::timerfd_settime(descriptor(), 0, &spec, nullptr) != 0) {
        setLastError(systemErrorFromErrno(errno));
        return false;
    }
    return true;
}

quint32 WaitableTimer::wait(quint32 timeoutMs)
{
    return waitOne(*this, timeoutMs);
}

} // namespace zolv::platform::host
