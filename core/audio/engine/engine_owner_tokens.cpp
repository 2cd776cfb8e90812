/*
 * Puts an ownership token on the engine's own state record and on those of its paths, replaces or
 * revokes it, and judges from each record's phase and step whether ownership is settled. Arming
 * walks the plans of a preparation record, while the other walks cover the plans installed in the
 * engine data, and combine folds the results of single records into one. The confirmation and
 * pending queries look at the engine and output paths but not at input paths. For a waiting output
 * command, confirm judges one record and commandStillCurrent rechecks the whole path.
 */
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/bindings/preparation_record.h"

namespace zolv::engine {

using namespace owner;

namespace {

// Arms one record with `token`, or says why it is not armed with it.
OwnerResult armRecord(AudioOwnerState *record, std::uint32_t token, AudioOwnershipWord *word)
{
    if (!record)
        return OwnerUnavailable;
    const std::uint32_t observed = record->state.load();
    switch (phaseOf(observed)) {
    case kPhaseArmed:
        // Arming again with the same token only retries the publication. A record armed with
        // another token is left as it is; changing that token is the work of restampRecord.
        return owner::tokenOf(observed) == token ? record->retryPublication(word) : OwnerUnavailable;
    case kPhaseIdle:
        // When arm refuses, the state is loaded afresh, because the idle value in observed may no
        // longer hold.
        return record->arm(token) ? record->retryPublication(word) : classify(record->state.load());
    default:
        return OwnerUnavailable;
    }
}

// An input path whose device failed reads as published although nothing was latched: close such a
// record so that arm and re-stamp skip it instead of counting it.
bool closeIfDeviceFailed(InputPath &path)
{
    if (!path.ownerState || platform::host::succeeded(path.lastResult.load()))
        return false;
    // True is returned only when a record was closed here, which tells the caller to leave the
    // path out of its result.
    path.ownerState->close();
    return true;
}

// Null plans and null paths are passed over without a visit, so they cannot worsen a result built
// by the visitor. armOwnerToken has its own loops because there a null path counts as unavailable.
template <typename Plans, typename Visit>
void forEachPlanPath(Plans &plans, Visit visit)
{
    for (auto &[key, plan] : plans) {
        if (!plan)
            continue;
        for (auto &path : plan->paths) {
            if (path)
                visit(*path);
        }
    }
}

// Replaces the token of an armed record and runs the control-side query on it.
OwnerResult restampRecord(AudioOwnerState *record, std::uint32_t token, AudioOwnershipWord *word)
{
    if (!record || !record->restamp(token))
        return OwnerUnavailable;
    return record->retryPublication(word);
}

// The confirmation view of one record: a closed or untouched owner counts as clear.
OwnerResult confirmationOf(AudioOwnerState *record, AudioOwnershipWord *word)
{
    if (!record)
        return OwnerClear;
    const std::uint32_t observed = record->state.load();
    // An idle record whose step has moved off quiet was active before it got a token, which is a
    // fault. Idle and quiet, or closed, is clear.
    if (phaseOf(observed) != kPhaseArmed)
        return phaseOf(observed) == kPhaseIdle && stepOf(observed) != kStepQuiet ? OwnerFaultBeforeArming : OwnerClear;
    bool claimed = false;
    const OwnerResult result = record->claimRetry(word, claimed);
    // An unavailable claim counts as clear here, while the other results pass through unchanged.
    return result == OwnerUnavailable ? OwnerClear : result;
}

// Whether one record still has a publication in flight; a blocked one is retried first.
bool pendingOf(AudioOwnerState *record, AudioOwnershipWord *word)
{
    if (!record)
        return false;
    const std::uint32_t observed = record->state.load();
    if (phaseOf(observed) != kPhaseArmed)
        return false;
    const std::uint32_t step = stepOf(observed);
    // Quiet and settled steps have nothing in flight. Of the rest, only a blocked step is worth a
    // retry; the others are simply still pending.
    if (step == kStepQuiet || step == kStepSettled)
        return false;
    if (step != kStepBlocked)
        return true;
    bool claimed = false;
    return record->claimRetry(word, claimed) == OwnerPending;
}

} // namespace

// A bad result does not end the walk: later records are still armed, so some can hold the token
// although the combined result is not good.
OwnerResult WasapiAudio::armOwnerToken(PreparationRecord &record, std::uint32_t token)
{
    AudioOwnershipWord *word = m_data->ownerWord.get();
    OwnerResult result = armRecord(m_data->ownerState.get(), token, word);
    if (record.outputPlan) {
        for (auto &path : record.outputPlan->paths)
            result = combine(result, path ? armRecord(path->ownerState.get(), token, word) : OwnerUnavailable);
    }
    if (record.inputPlan) {
        for (auto &path : record.inputPlan->paths) {
            if (!path || !path->ownerState) {
                result = combine(result, OwnerUnavailable);
                continue;
            }
            // armRecord would report a closed record as unavailable, so it is skipped before it
            // can spoil the result.
            if (phaseOf(path->ownerState->state.load()) == kPhaseClosed)
                continue;
            // Only an armed record is checked for a failed device; an idle one goes on to
            // armRecord whatever its last result.
            if (phaseOf(path->ownerState->state.load()) == kPhaseArmed && closeIfDeviceFailed(*path))
                continue;
            result = combine(result, armRecord(path->ownerState.get(), token, word));
        }
    }
    return result;
}

OwnerResult WasapiAudio::restampOwnerToken(std::uint32_t token)
{
    Data &data = *m_data;
    AudioOwnershipWord *word = data.ownerWord.get();
    if (!word || !data.ownerState)
        return OwnerUnavailable;
    // An invalid token does not return early. The engine and output records count as unavailable,
    // but the input walk still runs and closes the records of failed devices.
    const bool valid = ownership::isValidToken(token);
    OwnerResult result = valid ? restampRecord(data.ownerState.get(), token, word) : OwnerUnavailable;
    forEachPlanPath(data.outputPlans, [&](OutputPath &path) {
        result = combine(result, valid ? restampRecord(path.ownerState.get(), token, word) : OwnerUnavailable);
    });
    forEachPlanPath(data.inputPlans, [&](InputPath &path) {
        if (!path.ownerState) {
            result = combine(result, OwnerUnavailable);
            return;
        }
        // The close comes first so that it happens for an invalid token too. Returning without
        // combine hides nothing then, as the engine record has already contributed
        // OwnerUnavailable.
        if (closeIfDeviceFailed(path) || !valid)
            return;
        result = combine(result, restampRecord(path.ownerState.get(), token, word));
    });
    return result;
}

// Closes input records as well as output ones. Afterwards armRecord refuses them and
// confirmationOf counts them as clear.
void WasapiAudio::revokeOwnerTokens()
{
    Data &data = *m_data;
    if (data.ownerState)
        data.ownerState->close();
    forEachPlanPath(data.outputPlans, [](OutputPath &path) {
        if (path.ownerState)
            path.ownerState->close();
    });
    forEachPlanPath(data.inputPlans, [](InputPath &path) {
        if (path.ownerState)
            path.ownerState->close();
    });
}

// Not a pure read: confirmationOf may claim a retry on an armed record. With no word or no engine
// record there is nothing to confirm and the answer is clear, where restampOwnerToken says
// unavailable.
OwnerResult WasapiAudio::ownerConfirmationState()
{
    Data &data = *m_data;
    AudioOwnershipWord *word = data.ownerWord.get();
    if (!word || !data.ownerState)
        return OwnerClear;
    OwnerResult result = confirmationOf(data.ownerState.get(), word);
    forEachPlanPath(data.outputPlans,
                    [&](OutputPath &path) { result = combine(result, confirmationOf(path.ownerState.get(), word)); });
    return result;
}

bool WasapiAudio::Data::ownerPending()
{
    AudioOwnershipWord *word = ownerWord.get();
    bool pending = pendingOf(ownerState.get(), word);
    // pendingOf stands left of the || so that it runs for each path. The other way round, the
    // first pending path would keep later blocked ones from being retried.
    forEachPlanPath(outputPlans, [&](OutputPath &path) { pending = pendingOf(path.ownerState.get(), word) || pending; });
    return pending;
}

// True only for a record of the engine's current owner that is armed with this wait's token and
// quiet. An idle record is armed on the way, so the call can change state.
bool OutputCommandWait::confirm(AudioOwnerState *record) const
{
    if (!record || !engine || !engine->ownerState || record->ownerId != engine->ownerState->ownerId)
        return false;
    std::uint32_t observed = record->state.load();
    if (phaseOf(observed) == kPhaseIdle) {
        if (!record->arm(token))
            return false;
        // arm has changed the state, so the checks below need a new load.
        observed = record->state.load();
    }
    if (phaseOf(observed) != kPhaseArmed || owner::tokenOf(observed) != token)
        return false;
    switch (stepOf(observed)) {
    case kStepQuiet:
        return true;
    case kStepBlocked: {
        // A blocked path never confirms; it only gets its publication retried.
        bool claimed = false;
        record->claimRetry(engine->ownerWord.get(), claimed);
        return false;
    }
    default:
        return false;
    }
}

// Every condition must still match what the wait recorded; the first difference makes the command
// stale.
bool WasapiAudio::Data::commandStillCurrent(const OutputCommandWait &wait) const
{
    const OutputPath *path = wait.path;
    if (!path)
        return false;
    // The id sits above the three low bits, which hold the state: id 5 gives 5 * 8 + 2 = 42.
    // Another handover or another state of the same one therefore fails a single comparison.
    const std::uint64_t audible = wait.handoverId * 8 + 2;
    if (path->handoverState.load() != audible)
        return false;
    if (!running.load() || stopRequested() || platform::host::failed(hresult.load()))
        return false;
    if (appliedGeneration.load() != wait.appliedGeneration
        || installedGraphKey.load() != wait.monitorBindingKey)
        return false;
    if (!path->ownerState || !path->ownershipWord)
        return false;
    if (path->ownerState->ownerId != wait.ownerId || path->ownerState->generation != wait.ownerGeneration)
        return false;
    // One load supplies flags, token and epoch, so they are compared as they stood together.
    const std::uint64_t word = path->ownershipWord->load();
    if (ownership::flagsOf(word) != 0 || ownership::tokenOf(word) != wait.token
        || ownership::epochOf(word) != wait.ownershipEpoch || ownership::isSaturated(word))
        return false;
    const std::uint32_t state = path->ownerState->state.load();
    if (phaseOf(state) != kPhaseArmed || stepOf(state) != kStepQuiet || owner::tokenOf(state) != ownership::tokenOf(word))
        return false;
    if (!path->isAuthorized() || platform::host::failed(path->lastResult.load()) || !path->running.load()
        || path->threadEnded.load())
        return false;
    if (path->cancelSignal && path->cancelSignal->isSet())
        return false;
    // The values above are loaded one by one, so the handover state is read a second time to catch
    // a change made meanwhile. The path must also have seen exactly the lane reset the wait
    // counted, and the last line checks that no further reset was requested.
    if (path->seenCounter.load() != wait.laneResetCount || path->handoverState.load() != audible)
        return false;
    return path->laneResetCounter.load() == wait.laneResetCount;
}

} // namespace zolv::engine
