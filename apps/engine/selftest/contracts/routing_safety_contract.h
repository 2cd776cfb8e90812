#pragma once

#include "apps/engine/selftest/contracts/contract_calls.h"

namespace zolv::engine {

// The routing safety contract, without any audio device, socket or native discovery: the directed
// cable inventory, start-up feedback readiness, duck telemetry, the shared cable feedback
// validator, the session capabilities, the dormant output owner, mix sources and the preview mix,
// the route plans of the factory scenes, then the native audio suites. Prints its pass lines on
// standard output; at the first failed check "routing safety contract failed at line N" on standard
// error and false. Requires the isolated storage root.
bool runRoutingSafetyContract();

namespace contracts {
// The same over `calls`.
bool runRoutingSafetyContract(const ContractCalls &calls);
} // namespace contracts

} // namespace zolv::engine
