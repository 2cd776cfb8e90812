#pragma once

#include "platform/host/timing/wait_handle.h"

namespace zolv::platform::host {

// A one-shot timer that signals its wait handle once when its relative due time has passed; the wait
// that returns for it consumes the signal (an auto-reset synchronisation timer). The real one runs on
// the monotonic clock, a virtual one on a test's virtual clock (VirtualServices).
//
// Thread use: one owner thread arms it and waits on it.
class Timer
{
public:
    virtual ~Timer() = default;

    // Arms the timer to fire once after due100ns (100 ns units; 0 or less fires at once). Re-arming
    // replaces an earlier due time and clears a signal not yet consumed.
    virtual bool armRelative(qint64 due100ns) = 0;
    virtual WaitHandle &handle() = 0;
    // False when a plain timer stands in because the high-resolution one was refused.
    virtual bool isHighResolution() const = 0;
};

} // namespace zolv::platform::host
