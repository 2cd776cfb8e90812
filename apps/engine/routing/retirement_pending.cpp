#include "apps/engine/routing/retirement_pending.h"

namespace zolv::engine {

bool isRetirementPending(bool retirementFlag, const ControlReceiptSlots &controlSlots)
{
    if (retirementFlag)
        return true;
    for (const auto &receipt : controlSlots) {
        if (!receipt)
            continue;
        const bool settled = receipt->word.load(std::memory_order_acquire) == ControlCloseReceipt::kClosedWord
            && (receipt->flags.load(std::memory_order_acquire) & ControlCloseReceipt::kBusyFlag) == 0;
        if (!settled)
            return true;
    }
    return false;
}

} // namespace zolv::engine
