/*
 * Moves a monitor lane to another mix through a crossfade, and restarts direct device streams in
 * place. armMonitorHandover checks the engine, path and owner, records a pending command on the
 * path and publishes its id and step in one atomic word. settleOutputCommands runs before and
 * after the handlers of each control command and either retires a handover that became audible or
 * cancels one whose conditions changed. Cancelling falls back to a lane reset through
 * laneResetCounter, so the path's pending record, its atomic word and that counter must stay in
 * step.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/block/graph_block_operations.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/session/graph/graph_spec.h"

#include <algorithm>

namespace zolv::engine {

namespace {

// Steps share the word's low three bits, so a new value must stay below 8.
constexpr std::uint64_t kHandoverRequested = 1;
constexpr std::uint64_t kHandoverAudible = 2;
constexpr std::uint64_t kHandoverAbandoned = 3;
constexpr std::uint64_t kHandoverCancelled = 4;

// Id 5 in the requested step is stored as 5 * 8 + 1 = 41; 41 >> 3 gives back 5 and 41 & 7 gives 1.
std::uint64_t handoverIdOf(std::uint64_t word) { return word >> 3; }
std::uint64_t handoverStepOf(std::uint64_t word) { return word & 7; }

} // namespace

// With before set, a handover still only requested counts as stale, so the next command's handlers
// never run on top of an unconfirmed crossfade. In the tail call it may stay, because the command
// just applied may have armed it.
void WasapiAudio::Data::settleOutputCommands(bool before)
{
    if (!currentOutputPlan)
        return;
    for (const auto &entry : currentOutputPlan->lanes) {
        if (!entry.isMonitor || !entry.path || entry.path->pendingHandover.record.id == 0)
            continue;
        OutputPath &path = *entry.path;
        const HandoverRecord &record = path.pendingHandover.record;
        const std::uint64_t word = path.handoverState.load();
        const std::uint64_t step = handoverStepOf(word);
        // The record holds the keys and generation it was armed under; a mismatch means the graph
        // or plan it was computed for is no longer in force. Mute, emergency, audition, preview
        // block and comparison also end it.
        const bool stale = record.appliedGeneration != appliedGeneration.load()
            || record.graphKey != installedGraphKey.load() || record.planKey != currentOutputPlanKey
            || !path.commandApplies(record) || previewBlocked.load() || auditionCurrentKey != 0
            || auditionRequestedKey != 0 || runningComparison || mixSettings.outputMuted || mixSettings.emergency
            || step == kHandoverAbandoned || step == kHandoverCancelled || handoverIdOf(word) != record.id
            || (step == kHandoverRequested && before);
        // An audible handover only loses its record: the lane keeps running and its reset counter
        // is not touched.
        if (stale)
            cancelOutputCommand(path, true);
        else if (step == kHandoverAudible)
            path.pendingHandover = HandoverCommand{};
    }
}

void WasapiAudio::Data::cancelOutputCommand(OutputPath &path, bool bumpReset)
{
    // Copied because the pending record is cleared below while its id and lane counter are still
    // needed.
    const HandoverCommand command = path.pendingHandover;
    if (command.record.id == 0)
        return;
    const std::uint64_t id = command.record.id;
    // The exchange fails when the word changed after the load. The second pass reads it again and
    // leaves it alone if it now carries another id or a step that is neither requested nor
    // audible.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint64_t word = path.handoverState.load();
        const std::uint64_t step = handoverStepOf(word);
        if (handoverIdOf(word) != id || (step != kHandoverRequested && step != kHandoverAudible))
            break;
        if (path.handoverState.compare_exchange_strong(word, id * 8 + kHandoverCancelled))
            break;
    }
    path.pendingHandover = HandoverCommand{};
    path.handoverPublished = 0;
    crossfadeOldMixKey = crossfadeExpectedMixKey = crossfadeProgress = 0;
    if (bumpReset) {
        // Bumps the counter only if it still has the value seen at arming: 7 becomes 8, but if
        // another restart already made it 8 the exchange fails and the lane is not reset twice.
        std::uint64_t counter = command.record.laneCounter;
        path.laneResetCounter.compare_exchange_strong(counter, counter + 1);
    }
}

namespace {

// Three of the word's 64 bits hold the step, which leaves 61 for the id.
constexpr std::uint64_t kLastHandoverId = (std::uint64_t(1) << 61) - 1;
constexpr std::uint32_t kMaxDeviceFrames = 32768;
constexpr std::uint32_t kMinDeviceRate = 8000;
constexpr std::uint32_t kMaxDeviceRate = 192000;
// The device buffer may span at most about 60.7 ms for the crossfade to be confirmed in time.
constexpr std::uint64_t kMaxDeviceBufferNs = 60666666;

// A device stream a handover can be confirmed on: sane period, buffer and rate.
bool handoverStreamFits(const StreamClient &stream)
{
    if (!stream.format)
        return false;
    const std::uint32_t rate = stream.format->nSamplesPerSec;
    const std::uint64_t span = std::max(stream.bufferFrames, stream.periodFrames);
    // The rate range is tested before the division, which keeps zero out of the divisor. The span
    // is rounded up to whole nanoseconds: at 48000 Hz, 2911 frames give 60645834 and pass, while
    // 2912 give 60666667 and are refused.
    return stream.periodFrames >= 1 && stream.periodFrames <= kMaxDeviceFrames && stream.bufferFrames >= 1
        && stream.bufferFrames <= kMaxDeviceFrames && rate >= kMinDeviceRate && rate <= kMaxDeviceRate
        && (span * 1000000000 + rate - 1) / rate <= kMaxDeviceBufferNs;
}

const session::GraphMix *findMix(const session::GraphSpec &spec, std::uint64_t key)
{
    for (const session::GraphMix &mix : spec.mixes)
        if (mix.id == key)
            return &mix;
    return nullptr;
}

} // namespace

// Returns true only when the crossfade is committed and the outcome describes it. Refusals before
// the exchange on handoverState leave the crossfade fields and pending record alone, though an id
// may already be used up; a later refusal goes through cancelOutputCommand.
bool WasapiAudio::Data::armMonitorHandover(OutputPath &path, std::uint64_t oldMixKey, std::uint64_t newMixKey,
                                           const ControlCommand &command, ControlOutcome &outcome)
{
    if (command.outcomeRequested != 1 || !installedGraph || !monitorStage || !currentOutputPlan || !ownerWord
        || !ownerState || auditionCurrentKey != 0 || auditionRequestedKey != 0 || runningComparison
        || previewBlocked.load() || mixSettings.emergency || mixSettings.outputMuted || forcedMute() || stopFlag.load())
        return false;
    // The path must share the engine's ownership word and owner id, or the stamp taken below would
    // describe a different owner.
    if (!path.stream || !handoverStreamFits(*path.stream) || path.ownershipWord != ownerWord || !path.ownerState
        || path.ownerState->ownerId != ownerState->ownerId)
        return false;
    // A reset the lane has not caught up with rules out a crossfade: with laneResetCounter and
    // seenCounter at 7 but audibleCounter at 6, the request is refused.
    const std::uint64_t laneCounter = path.laneResetCounter.load();
    if (laneCounter != path.seenCounter.load() || laneCounter != path.audibleCounter.load() || !path.audibleFlag.load())
        return false;
    const session::GraphMix *mix = findMix(graphBlock->spec(*installedGraph), newMixKey);
    if (!mix)
        return false;
    const bool bypass = mixSettings.micMuted && graphBlock->mixBypassable(*installedGraph, newMixKey);
    const std::uint32_t flags = bypass ? private_audio::kMonitorBypassBit : 0;
    const std::int32_t delay = graphBlock->mixOutputDelayFrames(*installedGraph, newMixKey);
    // This call supplies the frame count for the record; the stage is committed with the same
    // arguments only after the path has taken the request.
    const private_audio::MonitorHandover handover =
        private_audio::monitorHandoverFrames(*monitorStage, oldMixKey, newMixKey, delay, flags, mix);
    if (!handover.possible)
        return false;
    // The next id times 8 would wrap to 0 and read back as id 0, which stands for no pending
    // handover, so the engine fails here instead.
    if (path.handoverCounter == kLastHandoverId) {
        latchEngineFailure(platform::host::E_OUTOFMEMORY);
        return false;
    }

    // Read once, so that the token and epoch in the record belong to the same moment.
    const std::uint64_t word = ownerWord->load();
    HandoverCommand pending;
    HandoverRecord &record = pending.record;
    record.id = ++path.handoverCounter;
    record.laneCounter = laneCounter;
    record.appliedGeneration = appliedGeneration.load();
    record.commandSequence = command.sequence;
    record.graphKey = installedGraphKey.load();
    // A bindings command is recorded under the plan it brings, because settleOutputCommands
    // compares this key with the plan current at that time.
    record.planKey = command.kind == CommandOutputBindings ? command.targetKey : currentOutputPlanKey;
    record.ownerId = path.ownerState->ownerId;
    record.ownerGeneration = path.ownerState->generation;
    record.token = ownership::tokenOf(word);
    record.ownershipGeneration = ownership::epochOf(word);
    pending.remainingFrames = handover.frames;

    // The owner state and the ownership word are loaded separately; requiring the same token in
    // both ties them together.
    const std::uint32_t engineState = ownerState->state.load();
    if (owner::phaseOf(engineState) != owner::kPhaseArmed || owner::stepOf(engineState) != owner::kStepQuiet
        || owner::tokenOf(engineState) != record.token || ownership::flagsOf(word) != 0
        || !path.commandApplies(record))
        return false;
    // A request still waiting is never overwritten. Words in other steps may be replaced, unless
    // they change between the load and the exchange.
    std::uint64_t state = path.handoverState.load();
    if (handoverStepOf(state) == kHandoverRequested
        || !path.handoverState.compare_exchange_strong(state, record.id * 8 + kHandoverRequested))
        return false;
    // Must be set before the commit: cancelOutputCommand returns early on id 0 and would leave the
    // requested word standing.
    path.pendingHandover = pending;
    path.handoverPublished = 0;

    if (!path.commandApplies(record)
        || !private_audio::commitMonitorHandover(*monitorStage, oldMixKey, newMixKey, delay, flags, mix).possible) {
        cancelOutputCommand(path, true);
        return false;
    }
    crossfadeOldMixKey = oldMixKey;
    crossfadeExpectedMixKey = newMixKey;
    crossfadeProgress = 0;
    // finishCommand keeps this status instead of replacing it with a restart or an empty report.
    outcome.status = ControlOutcome::HandoverQueued;
    outcome.outputPath = &path;
    outcome.generation = record.appliedGeneration;
    outcome.sequence = record.commandSequence;
    outcome.graphKey = record.graphKey;
    outcome.planKey = record.planKey;
    outcome.outputCommand.id = record.id;
    outcome.outputCommand.laneCounter = record.laneCounter;
    outcome.owner.id = record.ownerId;
    outcome.owner.generation = record.ownerGeneration;
    outcome.ownerStamp.token = record.token;
    outcome.ownerStamp.epoch = record.ownershipGeneration;
    return true;
}

// A WASAPI client can be reset only while stopped, hence the order. The first failure skips the
// remaining calls and is latched as the engine's failure.
void WasapiAudio::Data::restartDirectStream(StreamClient &stream)
{
    stream.clearSnapshot();
    stream.lastEventQpc = 0;
    stream.cadencePrimed.store(false);
    if (!stream.client)
        return; // a stream record without a device: nothing to stop or start
    using platform::host::failed;
    platform::host::HRESULT hr = stream.client->stop();
    if (!failed(hr))
        hr = stream.client->reset();
    if (!failed(hr))
        hr = stream.client->start();
    if (failed(hr))
        latchEngineFailure(hr);
}

} // namespace zolv::engine
