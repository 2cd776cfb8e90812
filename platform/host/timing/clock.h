#pragma once

#include <QtGlobal>

#include <chrono>

namespace zolv::platform::host {

inline constexpr qint64 kNanosecondsPerSecond = 1000000000;
inline constexpr qint64 kNanosecondsPerMillisecond = 1000000;
inline constexpr qint64 kNanosecondsPer100ns = 100;

// The system's time sources, behind one interface so that every wait can run on a virtual clock in
// tests. The performance counter and the interrupt time are both monotonic and exclude time spent in
// system sleep (the unbiased interrupt time).
//
// Thread use: the real clock may be read from any thread; a virtual clock belongs to its test.
class Clock
{
public:
    virtual ~Clock() = default;

    // Performance counter ticks and their frequency (ticks per second).
    virtual qint64 qpc() const = 0;
    virtual qint64 qpcFrequency() const = 0;
    // Unbiased interrupt time in 100 ns units.
    virtual quint64 interruptTime100ns() const = 0;
    // Milliseconds since an arbitrary start, from the same time base.
    virtual quint64 tickCount64() const;
    // CPU time the calling thread has used, in 100 ns units (0 where the clock cannot tell).
    virtual quint64 threadCpu100ns() const;
    // Blocks the calling thread for about this long, measured on this clock; a virtual clock advances
    // instead of blocking.
    virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
};

// The process-wide real clock (CLOCK_MONOTONIC, nanosecond ticks).
Clock &systemClock();

// The monotonic time of the real clock in nanoseconds (excludes system sleep).
qint64 monotonicNanoseconds();

// Elapsed whole nanoseconds between two counter readings of one clock.
qint64 qpcNanosecondsBetween(const Clock &clock, qint64 startTicks, qint64 endTicks);

} // namespace zolv::platform::host
