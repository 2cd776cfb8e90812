#pragma once

#include "platform/host/timing/clock.h"

#include <atomic>

namespace zolv::platform::host {

// A clock that only moves when told to: tests advance it, and a sleep on it advances it by the sleep's
// length at once, so waits with long deadlines finish without real time passing.
class VirtualClock final : public Clock
{
public:
    explicit VirtualClock(qint64 startNanoseconds = 0);

    qint64 qpc() const override;
    qint64 qpcFrequency() const override;
    quint64 interruptTime100ns() const override;
    quint64 threadCpu100ns() const override;
    void sleepFor(std::chrono::nanoseconds duration) override;

    void advance(std::chrono::nanoseconds duration);
    qint64 nanoseconds() const;
    // Number of sleepFor calls so far.
    quint64 sleepCount() const;
    // What threadCpu100ns reports, for every thread.
    void setThreadCpu100ns(quint64 value);

private:
    std::atomic<qint64> m_nanoseconds;
    std::atomic<quint64> m_sleeps{0};
    std::atomic<quint64> m_threadCpu100ns{0};
};

} // namespace zolv::platform::host
