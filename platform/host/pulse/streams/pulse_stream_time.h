#pragma once

#include "platform/host/timing/clock.h"

#include <pulse/pulseaudio.h>

#include <cstdint>

namespace zolv::platform::host {

// What the stream's sources share of time: how long a connect waits for the server, and the
// conversions between the clock, frames, microseconds and 100 ns units.

inline constexpr int kConnectTimeoutMs = 3000;
inline constexpr std::int64_t k100nsPerMicrosecond = 10;

inline qint64 nowNanoseconds(const Clock &clock)
{
    return qpcNanosecondsBetween(clock, 0, clock.qpc());
}

inline std::int64_t framesTo100ns(std::uint64_t frames, std::uint32_t rate)
{
    return rate == 0 ? 0 : std::int64_t(frames * 10000000 / rate);
}

inline std::uint64_t microsecondsToFrames(pa_usec_t microseconds, std::uint32_t rate)
{
    return std::uint64_t(microseconds) * rate / PA_USEC_PER_SEC;
}

} // namespace zolv::platform::host
