#pragma once

#include <QElapsedTimer>
#include <QString>

namespace zolv::platform::route_guardian {

// Exit codes of the guardian mode.
inline constexpr int kGuardianReleasedRestored = 0;
inline constexpr int kGuardianReleasedIncomplete = 3;
inline constexpr int kGuardianRefused = 2;

// The guardian mode: reads one lease request on standard input, proves that its parent is a live
// copy of this program, applies the route under its journal, answers once on standard output and
// holds the route until it is released, the engine ends or the route is lost; then rolls it back.
// Single-threaded, without an event loop; the endpoints are those of the installed host system.
int runSystemRouteGuardian();

// "ZolvGuardian step=<step> elapsedMs=<ms>" on standard error when ZOLV_STARTUP_TIMING is 1.
void logGuardianStep(const QElapsedTimer &start, const char *step);

} // namespace zolv::platform::route_guardian
