#include "apps/engine/state_save/state_save_state.h"

#include <algorithm>

namespace zolv::engine {

bool reservePluginControlSlot(PluginControlSlots &controlSlots, const std::shared_ptr<CloseWord> &word)
{
    if (std::find(controlSlots.begin(), controlSlots.end(), word) != controlSlots.end())
        return true;
    // Only the slot table holds a word whose worker has ended.
    const auto free = std::find_if(controlSlots.begin(), controlSlots.end(),
                                   [](const std::shared_ptr<CloseWord> &slot) { return !slot || slot.use_count() == 1; });
    if (free == controlSlots.end())
        return false;
    *free = word;
    return true;
}

} // namespace zolv::engine
