/*
 * Gates the path's output and feeds its lane. The render step asks here whether sound may go out
 * and whether a handover record still fits, while pushes and restart requests signal it by raising
 * laneResetCounter, which it compares with seenCounter.
 */
#include "core/audio/engine/paths/output/output_path.h"

namespace zolv::engine {

bool OutputPath::isAuthorized() const
{
    if (!startFlag.load(std::memory_order_acquire))
        return false;
    if (muted())
        return false;
    // With no ownership word there is no owner to check, so the start flag and the mutes decide
    // alone.
    if (!ownershipWord)
        return true;
    if (!ownerState)
        return false;
    const std::uint64_t word = ownershipWord->load();
    return armedQuietWith(*ownerState, ownership::tokenOf(word)) && ownership::flagsOf(word) == 0;
}

bool OutputPath::commandApplies(const HandoverRecord &record) const
{
    if (record.id == 0 || !ownerState || !ownershipWord)
        return false;
    if (!startFlag.load() || !running.load() || threadEnded.load() || lastResult.load() < 0)
        return false;
    if (cancelled())
        return false;
    if (ownerState->ownerId != record.ownerId || ownerState->generation != record.ownerGeneration)
        return false;
    // One load serves all four checks, so token, epoch and flags belong to the same moment.
    const std::uint64_t word = ownershipWord->load();
    if (ownership::flagsOf(word) != 0 || ownership::tokenOf(word) != record.token
        || ownership::epochOf(word) != record.ownershipGeneration || ownership::isSaturated(word))
        return false;
    if (!armedQuietWith(*ownerState, record.token) || !isAuthorized())
        return false;
    return laneResetCounter.load() == record.laneCounter;
}

bool OutputPath::pushLane(const float *samples, std::uint32_t frames, std::int64_t qpc)
{
    if (!running.load())
        return true;
    // Stereo floats take 8 bytes a frame, so 480 frames write 3840 bytes. A failed write raises
    // the counter, which makes the render step restart the lane.
    if (!lane.write(reinterpret_cast<const std::uint8_t *>(samples), std::size_t(frames) * 2 * sizeof(float))) {
        overflowCount.fetch_add(1);
        laneResetCounter.fetch_add(1);
        return false;
    }
    lastPushQpc.store(qpc);
    lastPushFrames.store(frames);
    return true;
}

void OutputPath::requestLaneRestart(std::uint8_t markerFlag)
{
    const std::uint64_t counter = laneResetCounter.load();
    // Past UINT64_MAX the next number would be 0, which means no marker. An exclusive stream drops
    // its queue on restart and needs none.
    if (counter == UINT64_MAX || (stream && stream->exclusive)) {
        laneResetCounter.fetch_add(1);
        return;
    }
    const std::uint64_t next = counter + 1;
    // The marker is published before the counter moves, so a render step that sees the new count
    // can find it.
    if (LaneMarker *slot = laneMarkers.producerSlot()) {
        const std::uint64_t word = ownershipWord ? ownershipWord->load() : 0;
        *slot = LaneMarker{next, lane.writePosition.load(std::memory_order_relaxed),
                           ownershipWord ? ownership::tokenOf(word) : 0, ownershipWord ? ownership::epochOf(word) : 0,
                           markerFlag};
        laneMarkers.publish();
    }
    newestMarkerCounter.store(next);
    std::uint64_t expected = counter;
    // If another reset took the count from 7 to 8 meanwhile, the add makes it 9 and marker 8 no
    // longer matches.
    if (!laneResetCounter.compare_exchange_strong(expected, next))
        laneResetCounter.fetch_add(1);
}

} // namespace zolv::engine
