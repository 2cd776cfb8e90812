#pragma once

#include <QtGlobal>

namespace zolv::platform::host {

// Results and time-outs of waits, by the values the system's own code and logs use.
inline constexpr quint32 kWaitObject0 = 0;
inline constexpr quint32 kWaitTimeout = 258;
inline constexpr quint32 kWaitFailed = 0xFFFFFFFFu;
inline constexpr quint32 kInfiniteWait = 0xFFFFFFFFu;

} // namespace zolv::platform::host
