#pragma once

#include "platform/host/timing/services.h"

namespace zolv::engine::selftest {

// The monitor handover end to end on real threads: an engine worker (commands and blocks), a device
// thread playing three fixture devices (the monitor, the live output and a reference path fed from
// a second graph built from the same description) and a control thread per phase issuing the public
// commands: an emergency mute of the monitor (hard: one flush, one device reset), then a soft move
// of the monitor to another mix and straight back (`bindings`: output bindings moving the monitor to
// mix 22 and back to 20; otherwise mix settings switching the monitor to the live mix and back).
// The public move must not return while the monitor device is held before its boundary packet; the
// soft moves have no flush, no reset, nothing missing, quiet or silent and no sample step of 0.002 or
// more; the live output stays byte for byte equal to the reference path. Every wait is bounded
// (2000 ms). Prints its PRECONDITION and CONSUMER lines ("MONITOR_HANDOVER_FAILURE ..." for a
// direction that failed); true when both directions passed.
bool runMonitorHandoverSourceBindingScenario(platform::host::Services &services, bool bindings);

} // namespace zolv::engine::selftest
