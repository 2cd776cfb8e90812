#include "core/audio/engine/engine_data.h"

namespace zolv::engine {

namespace {

bool sameMeterIdentity(const MeterSnapshot &a, const MeterSnapshot &b)
{
    return a.bindingKey == b.bindingKey && a.appliedSequence == b.appliedSequence && a.micMuted == b.micMuted
        && a.muted == b.muted;
}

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

bool WasapiAudio::collectRetiredAndMeters(MeterSnapshot &out)
{
    collectRetired();
    SpscRing<MeterSnapshot, kMeterSnapshotSlots> &ring = m_data->meterRing;
    MeterSnapshot *newest = ring.consumerSlot();
    if (!newest)
        return false;
    // The engine thread wrote the pending slots on its own core: the lines the merges read are all
    // asked for before the first merge waits on one. The last copy's lists stand for their lengths.
    for (std::uint64_t pending = 0; const MeterSnapshot *next = ring.consumerSlot(pending); ++pending)
        prefetchMergedFields(*next, out);
    // A run of snapshots with one identity folds into its newest; another identity starts anew.
    // The merges work on the pending slots themselves, which stay unreleased until the newest is
    // copied out, so that a tick copies one snapshot however many are pending.
    std::uint64_t taken = 1;
    while (MeterSnapshot *next = ring.consumerSlot(taken)) {
        if (sameMeterIdentity(*next, *newest))
            mergeMeterSnapshots(*newest, *next);
        newest = next;
        ++taken;
    }
    copyMeterSnapshot(*newest, out);
    ring.release(taken);
    return true;
}

} // namespace zolv::engine
