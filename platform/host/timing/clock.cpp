/*
 * Reads the system clocks and converts them to the units callers use. The real clock's counter,
 * interrupt time and milliseconds all come from monotonicNanoseconds(), so they share one time
 * base and differ only in unit and truncation.
 */
#include "platform/host/timing/clock.h"

#include <cerrno>
#include <ctime>

namespace zolv::platform::host {

qint64 monotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

quint64 Clock::tickCount64() const
{
    // Goes through the virtual interruptTime100ns(), so the milliseconds follow whichever clock
    // implements it; 25,000 units give 2.
    return quint64(interruptTime100ns() / 10000);
}

quint64 Clock::threadCpu100ns() const
{
    return 0;
}

namespace {

class MonotonicClock final : public Clock
{
public:
    qint64 qpc() const override { return monotonicNanoseconds(); }
    qint64 qpcFrequency() const override { return kNanosecondsPerSecond; }
    quint64 interruptTime100ns() const override { return quint64(monotonicNanoseconds() / kNanosecondsPer100ns); }

    quint64 threadCpu100ns() const override
    {
        timespec used{};
        if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) != 0)
            return 0;
        // 1.5 s of CPU time becomes 1 * 10,000,000 + 500,000,000 / 100 = 15,000,000 units.
        return quint64(used.tv_sec) * quint64(kNanosecondsPerSecond / kNanosecondsPer100ns)
            + quint64(used.tv_nsec / kNanosecondsPer100ns);
    }

    void sleepFor(std::chrono::nanoseconds duration) override
    {
        // A negative length would make an invalid timespec, so it counts as no sleep.
        if (duration.count() <= 0)
            return;
        timespec request{};
        request.tv_sec = time_t(duration.count() / kNanosecondsPerSecond);
        request.tv_nsec = long(duration.count() % kNanosecondsPerSecond);
        // A signal may cut the sleep short; sleep on for the rest.
        while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &request) == EINTR) {
        }
    }
};

} // namespace

Clock &systemClock()
{
    static MonotonicClock clock;
    return clock;
}

qint64 qpcNanosecondsBetween(const Clock &clock, qint64 startTicks, qint64 endTicks)
{
    const qint64 frequency = clock.qpcFrequency();
    if (frequency <= 0)
        return 0;
    // At 10,000,000 ticks per second, 25,000,001 ticks give 2 whole seconds plus 5,000,001
    // remaining ticks, or 2,500,000,100 ns.
    const qint64 ticks = endTicks - startTicks;
    // Split to keep the multiplication inside 64 bits for any elapsed time.
    return (ticks / frequency) * kNanosecondsPerSecond + (ticks % frequency) * kNanosecondsPerSecond / frequency;
}

} // namespace zolv::platform::host
