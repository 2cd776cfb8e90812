#pragma once

#include "plugins/control/control_worker.h"

#include <QtGlobal>

#include <atomic>

namespace zolv::engine {

// Process-wide counts of work that may outlive the Runtime; each owner raises its count when the work
// starts and lowers it exactly once when the work ends. boundedExit reads them.
//
// Plug-in control threads alive (at most 64), counted by the control workers themselves.
using zolv::plugins::liveControlWorkerCount;
// Device preparation and retirement threads alive (raised by 2 per device-work start).
extern std::atomic<quint32> liveDeviceWorkThreadCount;
// Device discovery activities whose task has not delivered its result yet.
extern std::atomic<quint32> discoveryActivityCount;

} // namespace zolv::engine
