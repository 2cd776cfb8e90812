#pragma once

#include "apps/engine/selftest/contracts/contract_calls.h"

namespace zolv::engine::contracts {

// The rows of the directed cable inventory: a virtual render endpoint names its recording side only
// when both are unique among the native facts and the recording side is listed once among the
// inputs Qt shows.
inline constexpr int kDirectedCableRows = 11;

// Whether row 1 to kDirectedCableRows gets its required result from the table's lookup, and the
// source line of the row's requirement (its number in the contract's failure line).
struct DirectedCableRowResult {
    bool holds = false;
    int line = 0;
};
DirectedCableRowResult directedCableRow(int row, const ContractCalls &calls);
bool directedCableRowHolds(int row, const ContractCalls &calls);

} // namespace zolv::engine::contracts
