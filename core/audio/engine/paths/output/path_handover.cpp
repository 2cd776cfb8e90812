/*
 * Carries a handover from request to audible or abandoned, and decides where the lane resumes
 * after a restart. Records popped from the queue are held in currentHandover and checked again on
 * each step, because ownership, mutes or a reset can void them at any time. Lane markers tell
 * which queued bytes belong to the new start; without a usable one the queue is dropped.
 */
#include "core/audio/engine/paths/output/output_path.h"

namespace zolv::engine {

namespace {

constexpr std::uint64_t kPathHandoverRequested = 1;
constexpr std::uint64_t kPathHandoverAudible = 2;
constexpr std::uint64_t kPathHandoverAbandoned = 3;
constexpr std::uint64_t kMarkerConfirmedStart = 1;
constexpr std::uint64_t kHandoverConfirmBytes = 512; // 64 frames played past the handover

} // namespace

bool OutputPath::muted() const
{
    if (safetyMuteLatch && std::atomic_ref<std::uint8_t>(*safetyMuteLatch).load())
        return true;
    return outputHeld && outputHeld->load();
}

bool OutputPath::cancelled() const
{
    return cancelSignal && cancelSignal->isSet();
}

PathSnapshot OutputPath::snapshot() const
{
    const std::uint64_t counter = laneResetCounter.load();
    // Authority is reported only once the latest reset has been both seen and confirmed and no
    // silent exclusive blocks are left.
    const bool authorized = isAuthorized() && running.load() && !threadEnded.load() && lastResult.load() >= 0
        && !cancelled() && counter == seenCounter.load() && confirmedCounter.load() == counter
        && exclusiveSilentBlocks == 0;
    PathSnapshot result;
    makePathSnapshot(result, stream.get(), this, &resampler, 0, ownershipWord.get(), ownerState.get(), authorized,
                     counter, std::uint32_t(leftChannel), std::uint32_t(rightChannel));
    return result;
}

void OutputPath::abandonHandover()
{
    std::uint64_t word = handoverState.load();
    const std::uint64_t state = word & 7;
    // The low three bits hold the state and the rest the id: id 5 requested is 41 and becomes 43.
    // The exchange gives way if the word changed since it was read.
    if (state == kPathHandoverRequested || state == kPathHandoverAudible)
        handoverState.compare_exchange_strong(word, (word & ~std::uint64_t(7)) | kPathHandoverAbandoned);
}

void OutputPath::closeHandover()
{
    audibleFlag.store(0);
    abandonHandover();
    currentHandover = HandoverRecord{};
}

void OutputPath::takeHandoverRecords()
{
    for (int i = 0; i < 2; ++i) {
        HandoverRecord record;
        if (!handoverCompletions.pop(record))
            break;
        if (handoverState.load() == record.id * 8 + kPathHandoverRequested && commandApplies(record))
            currentHandover = record;
    }
    // A record taken in an earlier step is dropped once its request has moved on or it no longer
    // applies.
    if (currentHandover.id != 0
        && (handoverState.load() != currentHandover.id * 8 + kPathHandoverRequested || !commandApplies(currentHandover)))
        currentHandover = HandoverRecord{};
}

bool OutputPath::markerDue() const
{
    const HandoverRecord &record = currentHandover;
    if (record.id == 0 || !primed || stream->fadeRemaining != 0 || historyFill < kHistoryFrames)
        return false;
    // If the read position is still before the handover, the unsigned difference wraps to a huge
    // number and the upper bound below rejects it.
    const std::uint64_t played = lane.readPosition.load() - record.position;
    return played >= kHandoverConfirmBytes && played <= kLaneRingBytes - 1 && commandApplies(record)
        && handoverState.load() == record.id * 8 + kPathHandoverRequested;
}

void OutputPath::alignLaneStart(std::uint64_t counter)
{
    LaneMarker marker;
    bool found = false;
    bool searchRing = true;
    // A marker popped too early waits here. With counter 5, popping marker 6 ends the search and
    // keeps 6 for its own restart; an older one is discarded.
    if (deferredMarker.counter != 0) {
        if (deferredMarker.counter == counter) {
            marker = std::exchange(deferredMarker, LaneMarker{});
            found = true;
            searchRing = false;
        } else if (deferredMarker.counter < counter) {
            deferredMarker = LaneMarker{};
        } else {
            searchRing = false;
        }
    }
    for (int i = 0; searchRing && i < 2; ++i) {
        LaneMarker next;
        if (!laneMarkers.pop(next))
            break;
        if (next.counter == counter) {
            marker = next;
            found = true;
            break;
        }
        if (next.counter > counter) {
            deferredMarker = next;
            break;
        }
    }
    // Without a marker, old and new audio in the queue can't be told apart, so all of it goes.
    if (!found) {
        lane.dropQueued();
        return;
    }
    bool usable = isAuthorized();
    if (!usable && marker.flag == kMarkerConfirmedStart && ownerState) {
        // An owner not armed yet may already use a confirmed-start marker.
        const std::uint32_t state = ownerState->state.load();
        usable = owner::phaseOf(state) == owner::kPhaseIdle && owner::stepOf(state) == owner::kStepQuiet
            && startFlag.load() && !muted();
    }
    bool honoured = usable && running.load() && !threadEnded.load() && lastResult.load() >= 0 && !cancelled()
        && laneResetCounter.load() == counter;
    if (honoured && ownershipWord) {
        // The marker must carry the token and epoch that hold now, or its audio was queued under
        // another ownership.
        const std::uint64_t word = ownershipWord->load();
        honoured = ownership::flagsOf(word) == 0 && ownership::tokenOf(word) == marker.token
            && ownership::epochOf(word) == marker.generation && ownership::epochOf(word) != ownership::kPoisonedEpoch
            && ownership::tokenOf(word) != ownership::kExhaustedToken;
    }
    const std::uint64_t read = lane.readPosition.load();
    const std::uint64_t write = lane.writePosition.load();
    const std::uint64_t queued = write - read;
    if (honoured) {
        honoured = queued <= kLaneRingBytes && queued % kLaneFrameBytes == 0;
        // The marker may lie on either side of the read position, so each branch subtracts the
        // smaller value to avoid wrapping. Distances must be whole frames, or the channels would
        // be read out of step.
        if (marker.position >= read)
            honoured = honoured && (marker.position - read) % kLaneFrameBytes == 0 && marker.position - read <= queued;
        else
            honoured = honoured && (read - marker.position) % kLaneFrameBytes == 0
                && read - marker.position <= kLaneRingBytes;
    }
    if (!honoured) {
        lane.dropQueued();
        return;
    }
    // Skips audio queued before the marker. A marker already passed leaves the read position
    // alone, as played bytes are not replayed.
    if (marker.position > read)
        lane.readPosition.store(std::min(marker.position, write));
    if (marker.flag == kMarkerConfirmedStart)
        activeMarker = marker;
}

// Returns false in every case, so the render step can end with its result. The handover is closed
// and the snapshot cleared before the error is stored.
bool OutputPath::fail(platform::host::HRESULT hr)
{
    closeHandover();
    if (stream)
        stream->clearSnapshot();
    if (ownershipWord && ownerState && !leftPlan.load())
        reportOwnerFault(ownerState.get(), ownershipWord.get(), hr, &failureResult, nullptr);
    // A code that is not a failure is stored as E_FAIL, so lastResult turns negative and the
    // checks on it stop the path.
    lastResult.store(platform::host::failed(hr) ? hr : platform::host::E_FAIL);
    return false;
}

} // namespace zolv::engine
