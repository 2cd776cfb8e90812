#pragma once

#include "platform/host/timing/clock.h"

#include <ctime>

// The serve mode's time: milliseconds of the monotonic clock and the 1 ms sleep of its polls.
namespace zolv::plugin {

inline quint64 serveNowMs() { return platform::host::systemClock().tickCount64(); }

inline void sleepOneMillisecond()
{
    const timespec oneMillisecond{0, 1000000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &oneMillisecond, nullptr);
}

} // namespace zolv::plugin
