#pragma once

#include "platform/host/timing/timer.h"

#include <QtGlobal>

namespace zolv::platform::host {

// The real high-resolution one-shot timer, backed by a monotonic timerfd (see Timer).
//
// Thread use: one owner thread arms and waits; the object is not shared.
class WaitableTimer final : public WaitHandle, public Timer
{
public:
    WaitableTimer();
    ~WaitableTimer() override;

    bool isValid() const;
    bool armRelative(qint64 due100ns) override;
    // Fires after due100ns and then every interval100ns until re-armed or disarmed; a wait takes
    // every expiry passed since the last one as one signal. The kernel's timer: any thread may arm
    // it while another waits on it.
    bool armPeriodic(qint64 due100ns, qint64 interval100ns);
    bool disarm();
    WaitHandle &handle() override { return *this; }
    bool isHighResolution() const override { return true; }
    // kWaitObject0 when the timer fired (signal consumed), kWaitTimeout when timeoutMs passed first,
    // kWaitFailed on an invalid timer or a system error. kInfiniteWait waits without limit; 0 polls.
    quint32 wait(quint32 timeoutMs);
};

} // namespace zolv::platform::host
