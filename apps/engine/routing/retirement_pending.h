#pragma once

#include "apps/engine/session_graph/control_close_receipt.h"

#include <array>
#include <memory>

// Whether plug-in control work of a stopped audio session may still be running. The audio stop
// and the workspace import wait on this; a worker thread updates its receipt, so one reading
// may be stale and callers test again on their next pass.

namespace zolv::engine {

inline constexpr std::size_t kControlReceiptSlotCount = 64;
using ControlReceiptSlots = std::array<std::shared_ptr<ControlCloseReceipt>, kControlReceiptSlotCount>;

// True when the retirement flag is set (a receipt found no free slot at the stop), or when any
// held receipt is not settled (word exactly closed and not busy). Empty slots never count.
bool isRetirementPending(bool retirementFlag, const ControlReceiptSlots &controlSlots);

} // namespace zolv::engine
