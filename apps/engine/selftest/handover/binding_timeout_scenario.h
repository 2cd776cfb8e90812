#pragma once

#include "platform/host/timing/services.h"

namespace zolv::engine::selftest {

// The positive-result binding time-out on an engine object of its own, its engine thread on the
// no-device timer: a dormant session that keeps S_FALSE applies a public output binding whose new
// path never confirms its flush; the binding must be refused only after the acknowledgement
// deadline, with the command itself applied, the time-out typed (0x800705B4), the outputs silenced
// through the owner's flag, the ownership word latched one generation up under its token and the
// threads joined. Prints its PRECONDITION, BINDING_TIMEOUT and CLEANUP lines; true when it passed
// (a failure has printed the contract's failure line).
bool runPositiveResultBindingTimeout(platform::host::Services &services);

} // namespace zolv::engine::selftest
