#pragma once

#include "apps/engine/selftest/contracts/contract_calls.h"

namespace zolv::engine {

// The state broadcast over a real local socket to one client: one state message on connect, a
// message with a higher revision after every acknowledged "set" (also one that changed nothing),
// none when a publication finds nothing changed (and no revision used), one when only a meter
// changed. Prints "broadcast initial count=%zu" or "broadcast command ack=%d count=%zu revision=%g
// expectedMaster=%g" for its first two checks only; true when every check passed. Its waits are
// fixed times on the real clock (450, 100 and 30 ms).
bool runStateBroadcastContract();

namespace contracts {
bool runStateBroadcastContract(const ContractCalls &calls);
} // namespace contracts

} // namespace zolv::engine
