/*
 * Combines the retirement flag with a scan of the receipt slots that stops at the first unsettled
 * receipt.
 */
#include "apps/engine/routing/retirement_pending.h"

namespace zolv::engine {

bool isRetirementPending(bool retirementFlag, const ControlReceiptSlots &controlSlots)
{
    if (retirementFlag)
        return true;
    for (const auto &receipt : controlSlots) {
        if (!receipt)
            continue;
        if (!receipt->settled())
            return true;
    }
    return false;
}

} // namespace zolv::engine
