#include "core/audio/engine/output_path.h"

namespace zolv::engine {

bool OutputPath::isAuthorized() const
{
    if (!startFlag.load(std::memory_order_acquire))
        return false;
    if (safetyMuteLatch && std::atomic_ref<std::uint8_t>(*safetyMuteLatch).load())
        return false;
    if (outputHeld && outputHeld->load())
        return false;
    if (!ownershipWord)
        return true;
    if (!ownerState)
        return false;
    const std::uint64_t word = ownershipWord->load();
    const std::uint32_t state = ownerState->state.load();
    return owner::phaseOf(state) == owner::kPhaseArmed && owner::stepOf(state) == owner::kStepQuiet
        && owner::tokenOf(state) == ownership::tokenOf(word) && ownership::flagsOf(word) == 0;
}

} // namespace zolv::engine
