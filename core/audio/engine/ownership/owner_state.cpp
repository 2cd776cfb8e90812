#include "core/audio/engine/ownership/owner_state.h"

#include <atomic>

namespace zolv::engine {

using namespace owner;

namespace owner {

OwnerResult classify(std::uint32_t state)
{
    switch (phaseOf(state)) {
    case kPhaseArmed:
        if (stepOf(state) == kStepQuiet)
            return OwnerClear;
        return stepOf(state) == kStepSettled ? OwnerPublished : OwnerPending;
    case kPhaseIdle:
        return stepOf(state) == kStepQuiet ? OwnerUnavailable : OwnerFaultBeforeArming;
    default:
        return OwnerUnavailable;
    }
}

namespace {

int rank(OwnerResult result)
{
    switch (result) {
    case OwnerPending:
        return 4;
    case OwnerPublished:
        return 3;
    case OwnerFaultBeforeArming:
        return 2;
    case OwnerUnavailable:
        return 1;
    default:
        return 0;
    }
}

} // namespace

OwnerResult combine(OwnerResult running, OwnerResult next)
{
    return rank(next) > rank(running) ? next : running;
}

} // namespace owner

namespace {

// Moves the step to `step` for as long as it still equals `expected`; returns the word then current.
std::uint32_t moveStepWhile(std::atomic<std::uint32_t> &state, std::uint32_t expected, std::uint32_t step)
{
    std::uint32_t observed = state.load();
    while (stepOf(observed) == expected && !state.compare_exchange_weak(observed, withStep(observed, step))) {
    }
    return state.load();
}

} // namespace

OwnerResult AudioOwnerState::advance(AudioOwnershipWord *word, std::uint32_t expectedStep)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint32_t observed = state.load();
        if (stepOf(observed) != expectedStep)
            return classify(observed);
        if (phaseOf(observed) != kPhaseArmed)
            return classify(moveStepWhile(state, expectedStep, kStepSettled));
        const std::uint32_t token = owner::tokenOf(observed);
        if (token != 0 && word && ownership::tokenOf(word->load()) == token
            && stepLatchAudioOwnership(*word, token)) {
            moveStepWhile(state, expectedStep, kStepSettled);
            return OwnerPublished;
        }
    }
    return classify(moveStepWhile(state, expectedStep, kStepBlocked));
}

OwnerResult AudioOwnerState::claimRetry(AudioOwnershipWord *word, bool &claimed)
{
    claimed = false;
    std::uint32_t observed = state.load();
    while (phaseOf(observed) == kPhaseArmed && stepOf(observed) == kStepBlocked) {
        if (state.compare_exchange_weak(observed, (observed & ~0xFFu) | kRetryClaimedByte)) {
            claimed = true;
            return advance(word, kStepRetrying);
        }
    }
    return classify(observed);
}

OwnerResult AudioOwnerState::retryPublication(AudioOwnershipWord *word)
{
    const std::uint32_t observed = state.load();
    if (phaseOf(observed) != kPhaseArmed)
        return classify(observed);
    bool claimed = false;
    return claimRetry(word, claimed);
}

bool AudioOwnerState::arm(std::uint32_t token)
{
    if (!ownership::isValidToken(token))
        return false;
    std::uint32_t untouched = 0;
    return state.compare_exchange_strong(untouched, armedState(token));
}

bool AudioOwnerState::restamp(std::uint32_t token)
{
    std::uint32_t observed = state.load();
    while (phaseOf(observed) == kPhaseArmed) {
        // Phase and step stay (bits 0 and 2-4); bits 1 and 5-7 are cleared.
        if (state.compare_exchange_weak(observed, token << 8 | (observed & 0x1Du)))
            return true;
    }
    return false;
}

void AudioOwnerState::close()
{
    std::uint32_t observed = state.load();
    while (phaseOf(observed) != kPhaseClosed
           && !state.compare_exchange_weak(observed, (observed & ~0xE3u) | kPhaseClosed)) {
    }
}

namespace {

// Quiet to publishing, whatever the phase; true for the one thread whose swap wins.
bool claimFault(std::atomic<std::uint32_t> &state)
{
    std::uint32_t observed = state.load();
    while (stepOf(observed) == kStepQuiet) {
        if (state.compare_exchange_weak(observed, withStep(observed, kStepPublishing)))
            return true;
    }
    return false;
}

} // namespace

bool reportOwnerFault(AudioOwnerState *record, AudioOwnershipWord *word, platform::host::HRESULT failure,
                      std::atomic<std::int32_t> *failureCode, std::uint8_t *safetyMuteLatch)
{
    if (!record || !word) {
        if (safetyMuteLatch)
            std::atomic_ref<std::uint8_t>(*safetyMuteLatch).exchange(1);
        return false;
    }
    if (!claimFault(record->state))
        return false;
    if (failureCode)
        failureCode->store(failure);
    record->advance(word, kStepPublishing);
    return true;
}

bool recordOwnerFault(AudioOwnerState *record, platform::host::HRESULT failure,
                      std::atomic<std::int32_t> *failureCode)
{
    if (!record || !claimFault(record->state))
        return false;
    if (failureCode)
        failureCode->store(failure);
    moveStepWhile(record->state, kStepPublishing, kStepSettled);
    return true;
}

} // namespace zolv::engine
