#pragma once

#include <QtGlobal>

namespace zolv::platform::host {

// A high-resolution one-shot timer that a thread can sleep on: armed with a relative due time, it is
// signalled once when that time has passed, and a successful wait consumes the signal (like an
// auto-reset synchronisation timer). Backed by a monotonic timerfd.
//
// Thread use: one owner thread arms and waits; the object is not shared.
class WaitableTimer
{
public:
    WaitableTimer();
    ~WaitableTimer();
    WaitableTimer(const WaitableTimer &) = delete;
    WaitableTimer &operator=(const WaitableTimer &) = delete;

    bool isValid() const;
    // Arms the timer to fire once after due100ns (100 ns units; 0 or less fires at once). Re-arming
    // replaces an earlier due time and clears a signal not yet consumed.
    bool armRelative(qint64 due100ns);
    // kWaitObject0 when the timer fired (signal consumed), kWaitTimeout when timeoutMs passed first,
    // kWaitFailed on an invalid timer or a system error. kInfiniteWait waits without limit; 0 polls.
    quint32 wait(quint32 timeoutMs);

private:
    int m_descriptor = -1;
};

} // namespace zolv::platform::host
