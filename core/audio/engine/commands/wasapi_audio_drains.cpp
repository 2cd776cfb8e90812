#include "core/audio/engine/engine_data.h"


namespace zolv::engine {

namespace {

// Takes every key the engine thread retired into `ring` and lets go of it in each table in turn.
template <std::size_t Capacity, typename... Tables>
void releaseRetired(SpscRing<std::uint64_t, Capacity> &ring, Tables &...tables)
{
    std::uint64_t key = 0;
    while (ring.pop(key))
        (tables.erase(key), ...);
}

} // namespace

void WasapiAudio::collectRetired()
{
    Data &data = *m_data;
    releaseRetired(data.retiredEffectSlots, data.effectPcmSources, data.effectReaders);
    releaseRetired(data.retiredGraphs, data.graphs, data.graphStages);
    releaseRetired(data.retiredComparisons, data.comparisonJobs);
    releaseRetired(data.retiredOutputPlans, data.outputPlans);
    releaseRetired(data.retiredInputPlans, data.inputPlans);
}

} // namespace zolv::engine
