#include "apps/engine/state_save/state_save_state.h"

#include <algorithm>

namespace zolv::engine {

bool reservePluginControlSlot(PluginControlSlots &controlSlots, const std::shared_ptr<ControlCloseReceipt> &receipt)
{
    if (std::find(controlSlots.begin(), controlSlots.end(), receipt) != controlSlots.end())
        return true;
    // A receipt whose worker is closed, idle and has destroyed its resource frees its slot.
    const auto free = std::find_if(controlSlots.begin(), controlSlots.end(),
                                   [](const std::shared_ptr<ControlCloseReceipt> &slot) { return !slot || slot->settled(); });
    if (free == controlSlots.end())
        return false;
    *free = receipt;
    return true;
}

} // namespace zolv::engine
