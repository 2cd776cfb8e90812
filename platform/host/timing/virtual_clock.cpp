/*
 * Holds virtual time as one atomic nanosecond count, from which the counter and interrupt time are
 * read. Thread CPU time is stored separately, so advancing the clock leaves it unchanged.
 */
#include "platform/host/timing/virtual_clock.h"

namespace zolv::platform::host {

VirtualClock::VirtualClock(qint64 startNanoseconds)
    : m_nanoseconds(startNanoseconds)
{
}

qint64 VirtualClock::qpc() const
{
    return m_nanoseconds.load();
}

qint64 VirtualClock::qpcFrequency() const
{
    return kNanosecondsPerSecond;
}

quint64 VirtualClock::interruptTime100ns() const
{
    return quint64(m_nanoseconds.load() / kNanosecondsPer100ns);
}

quint64 VirtualClock::threadCpu100ns() const
{
    return m_threadCpu100ns.load();
}

void VirtualClock::setThreadCpu100ns(quint64 value)
{
    m_threadCpu100ns.store(value);
}

void VirtualClock::sleepFor(std::chrono::nanoseconds duration)
{
    // Counted even for a zero or negative length, which advance() ignores.
    m_sleeps.fetch_add(1);
    advance(duration);
}

void VirtualClock::advance(std::chrono::nanoseconds duration)
{
    // Negative lengths are dropped, so time never runs backwards.
    if (duration.count() > 0)
        m_nanoseconds.fetch_add(duration.count());
}

qint64 VirtualClock::nanoseconds() const
{
    return m_nanoseconds.load();
}

quint64 VirtualClock::sleepCount() const
{
    return m_sleeps.load();
}

} // namespace zolv::platform::host
