#pragma once

#include <functional>

namespace zolv::platform::host {
class Clock;
}

namespace zolv::engine {

// The way out of the long-running modes: gives plug-in control threads and device-work threads that
// outlive the Runtime a bounded time to end, and ends the process hard when they do not. Device
// discovery tasks are never waited for. Returns the status, or ends the process without returning.
//
// Thread use: the main thread, after the Runtime is gone.
int boundedExit(int status);

// The same with the clock and the hard end given, so that the deadline can pass on a virtual clock.
// When endProcess returns (it never does in the program), boundedExit returns the code it was given.
int boundedExit(int status, platform::host::Clock &clock, const std::function<void(int)> &endProcess);

} // namespace zolv::engine
