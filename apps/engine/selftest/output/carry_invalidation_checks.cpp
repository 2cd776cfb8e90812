#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/output_owners.h"
#include "apps/engine/selftest/output/carry_boundary_checks.h"
#include "core/audio/engine/ownership/audio_stop_context.h"
#include "platform/host/vocabulary/hresult.h"

#include <array>
#include <atomic>
#include <memory>

// Group 41 (the flush boundaries, packet entry and sample formats beside it in
// carry_boundary_checks.cpp), the thirteen invalidations: the fade-in that a partial packet leaves armed in an
// output's stream block belongs to one packet context. Each change alone (privacy flags, connected,
// active, quiesced, a failure, a stop request, the owner's step, state and token, the ownership
// generation, the device format) drops it, both when the contexts around a write disagree and when
// the next packet starts under the changed context; a second path keeps its own carry throughout.

namespace zolv::engine::selftest {

namespace {

constexpr int kChangeCases = 13;
constexpr std::uint32_t kCarryPatternFrames = 1024;

// A path from makeEnvelopeFixturePath through its start threshold (fade-in of 96 armed), with its
// own two privacy bytes.
struct CarryPath {
    std::uint8_t privacyA = 0;
    std::atomic<std::uint8_t> privacyB{0};
    std::unique_ptr<OutputPath> path;

    bool prepare(const float *pattern)
    {
        assignOutputPath(path, makeEnvelopeFixturePath(&privacyA, &privacyB, OutputBindingEntry{}, 48000));
        return path && checkPathStartThreshold(pattern, *path) && path->stream->fadeRemaining == 96
            && path->stream->storedSnapshot.valid;
    }
    std::uint32_t fade() const { return path->stream->fadeRemaining; }
};

// Moves the owner state's step from `from` to `to` in one compare-and-swap.
bool moveOwnerStep(AudioOwnerState &owner, std::uint32_t from, std::uint32_t to)
{
    std::uint32_t state = owner.state.load();
    return owner::stepOf(state) == from && owner.state.compare_exchange_strong(state, owner::withStep(state, to));
}

// Applies change `changeCase` to `carry`'s path; false when a transition it needs did not take.
bool applyChange(CarryPath &carry, int changeCase)
{
    OutputPath &path = *carry.path;
    AudioOwnershipWord &word = *path.ownershipWord;
    AudioOwnerState &owner = *path.ownerState;
    switch (changeCase) {
    case 0:
        carry.privacyB.store(1);
        return true;
    case 1:
        path.running.store(0);
        return true;
    case 2:
        path.startFlag.store(0);
        return true;
    case 3:
        path.threadEnded.store(1);
        return true;
    case 4:
        path.lastResult.store(platform::host::E_FAIL);
        return true;
    case 5:
        path.cancelSignal = std::make_shared<AudioStopContext>();
        path.cancelSignal->set();
        return true;
    case 6:
        return moveOwnerStep(owner, owner::kStepQuiet, owner::kStepPublishing);
    case 7:
        owner.close();
        return owner::phaseOf(owner.state.load()) == owner::kPhaseClosed;
    case 8: {
        const AudioOwnershipResult stamp = transitionAudioOwnership(word, ownership::kControlHold, true, std::nullopt, false);
        return ownership::isValidToken(stamp.ownerToken) && owner.restamp(stamp.ownerToken)
            && advanceAudioOwnership(word, stamp.ownerToken, stamp.epoch, stamp.mask, 1);
    }
    case 9:
        advanceOwnershipGeneration(word);
        return (ownership::flagsOf(word.load()) & ownership::kLatched) != 0;
    case 10: {
        const AudioOwnershipResult stamp = transitionAudioOwnership(word, ownership::kControlHold, true, std::nullopt, false);
        if (!ownership::isValidToken(stamp.ownerToken) || !moveOwnerStep(owner, owner::kStepQuiet, owner::kStepPublishing))
            return false;
        owner.advance(&word, owner::kStepPublishing);
        return owner::stepOf(owner.state.load()) == owner::kStepBlocked;
    }
    case 11:
        path.stream->format->nSamplesPerSec = 96000;
        return true;
    case 12:
        carry.privacyA = 1;
        return true;
    default:
        return false;
    }
}

bool carryDroppedBy(int changeCase, const float *pattern)
{
    CarryPath bystander;
    CarryPath merged;
    CarryPath nextPacket;
    if (!expect(bystander.prepare(pattern) && merged.prepare(pattern) && nextPacket.prepare(pattern),
                check::carryCheck(changeCase, check::kCarryFixture)))
        return false;
    const PathSnapshot bystanderContext = bystander.path->stream->storedSnapshot;

    // The contexts read around a write disagree: the stream block drops the carry, and a write with
    // the old context does not bring it back.
    const PathSnapshot before = merged.path->snapshot();
    if (!expect(applyChange(merged, changeCase), check::carryCheck(changeCase, check::kCarryChange)))
        return false;
    const PathSnapshot after = merged.path->snapshot();
    merged.path->stream->acceptSnapshot(before, after);
    const bool connected = merged.path->running.load() != 0;
    if (!expect(merged.fade() == 0 && merged.path->renderTimeline(0, 0, connected, before) == 0 && merged.fade() == 0,
                check::carryCheck(changeCase, check::kCarryDroppedByMerge)))
        return false;

    // The next packet starts under the changed context: the carry stored for the old one goes.
    if (!expect(applyChange(nextPacket, changeCase), check::carryCheck(changeCase, check::kCarryChange)))
        return false;
    const PathSnapshot changed = nextPacket.path->snapshot();
    nextPacket.path->stream->acceptSnapshot(changed, changed);
    if (!expect(nextPacket.fade() == 0, check::carryCheck(changeCase, check::kCarryDroppedAtNextPacket)))
        return false;

    return expect(bystander.fade() == 96 && bystander.path->stream->storedSnapshot == bystanderContext
                      && bystander.path->stream->silentFrames.load() == merged.path->stream->silentFrames.load(),
                  check::carryCheck(changeCase, check::kCarryOtherPathKept));
}

} // namespace

bool runOutputCarryInvalidations(RunnerFixtures &)
{
    std::array<float, 2 * kCarryPatternFrames> pattern{};
    for (std::uint32_t i = 0; i < kCarryPatternFrames; ++i) {
        pattern[2 * i] = kReferenceLeft;
        pattern[2 * i + 1] = kReferenceRight;
    }
    if (!checkCarryFlushBoundaries(pattern.data()))
        return false;
    for (int changeCase = 0; changeCase < kChangeCases; ++changeCase)
        if (!carryDroppedBy(changeCase, pattern.data()))
            return false;
    return checkCarryPacketEntry(pattern.data()) && checkCarryResetsAndTrim(pattern.data()) && checkDeviceSampleFormats();
}

} // namespace zolv::engine::selftest
