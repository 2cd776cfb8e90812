#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "core/audio/engine/ownership/audio_stop_context.h"
#include "core/audio/engine/ownership/owner_state.h"
#include "core/audio/engine/ownership/ownership_word.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

// Groups 9, 10 and 13 on bare output paths without a device: a backlog far above the need is cut
// back to a fresh tail that fades in over 8 ms without any flush (9); the cut is refused in every
// state where the path is not safe to touch (10); silent frames count in their kind and in the
// device total (13).

namespace zolv::engine::selftest {

namespace {

constexpr std::uint64_t kFrameBytes = 8;
constexpr std::uint64_t kTrimTarget = 720;

// A bare shared path at `rate` whose two privacy flags point at one test byte.
struct BarePath {
    explicit BarePath(std::uint8_t privacyByte = 0) : privacy(privacyByte) {}
    bool prepare(std::uint32_t rate, std::uint64_t target)
    {
        path = newFixtureOutputPath(&privacy, &held, OutputBindingEntry{});
        if (!prepareFixtureOutputPath(*path, FixtureStream{rate, 480, 1056, false}))
            return false;
        path->baseTarget.store(target);
        return true;
    }
    bool push(float value, std::uint32_t frames)
    {
        const std::vector<float> samples(2 * std::size_t(frames), value);
        return pushLaneFrames(*path, samples.data(), frames);
    }
    std::uint64_t pull(std::uint32_t frames, std::uint32_t requested)
    {
        return path->renderTimeline(frames, requested, true, path->snapshot());
    }
    bool flushCountersAre(std::uint64_t requested, std::uint64_t handled, std::uint64_t completed) const
    {
        return path->laneResetCounter.load() == requested && path->seenCounter.load() == handled
            && path->confirmedCounter.load() == completed;
    }
    float left(std::size_t frame) const { return path->scratch[2 * frame]; }

    std::uint8_t privacy;
    std::atomic<std::uint8_t> held{0};
    std::unique_ptr<OutputPath> path;
};

bool backlogAt48000()
{
    BarePath bare;
    if (!expect(bare.prepare(48000, kTrimTarget), check::kBacklogFormat))
        return false;
    if (!expect(bare.push(0.75f, 5280) && bare.push(0.25f, 720), check::kBacklogPush))
        return false;
    OutputPath &path = *bare.path;
    if (!expect(path.lane.queued() == 6000 * kFrameBytes && path.overflowCount.load() == 0,
                check::kBacklogPrecondition))
        return false;
    std::printf("OUTPUT_BACKLOG_PRECONDITION real FIFO has 6000 frames below overflow and a 720-frame fresh tail\n");
    if (!expect(bare.pull(240, 240) == 240, check::kBacklogFirstPull))
        return false;
    if (!expect(path.lane.queued() <= kTrimTarget * kFrameBytes && bare.flushCountersAre(0, 0, 0)
                    && path.overflowCount.load() == 0,
                check::kBacklogTrimmed))
        return false;
    bool oldPcmHeard = false;
    for (std::size_t i = 0; i < 240; ++i)
        oldPcmHeard = oldPcmHeard || bare.left(i) > 0.25f + 1e-4f;
    if (!expect(!oldPcmHeard && bare.left(0) == 0.0f && bare.left(239) > 0.12f && bare.left(239) < 0.18f,
                check::kBacklogFadeIn))
        return false;
    if (!expect(bare.pull(240, 240) == 240, check::kBacklogSecondPull))
        return false;
    if (!expect(std::fabs(bare.left(239) - 0.25f) <= 0.00002f, check::kBacklogFullLevel))
        return false;
    if (!expect(path.supply.starvedFrames.load() == 0 && path.supply.rebufferCount.load() == 0, check::kBacklogSupply))
        return false;
    std::printf("OUTPUT_BACKLOG_TRIM fresh tail replaces old PCM with an 8ms fade and no flush ACK\n");
    return true;
}

bool backlogAt44100()
{
    BarePath bare;
    if (!expect(bare.prepare(44100, kTrimTarget), check::kBacklogFormat))
        return false;
    if (!expect(bare.push(0.25f, 6000), check::kBacklogPush))
        return false;
    OutputPath &path = *bare.path;
    if (!expect(bare.pull(512, 970) == 512, check::kBacklogRatePull))
        return false;
    if (!expect(path.lane.queued() <= 1060 * kFrameBytes, check::kBacklogRateKept))
        return false;
    if (!expect(bare.pull(458, 458) == 458, check::kBacklogRateSecondPull))
        return false;
    if (!expect(path.supply.starvedFrames.load() == 0 && path.supply.rebufferCount.load() == 0
                    && path.supply.maxPrimingRequiredFrames.load() == 1060,
                check::kBacklogRateSupply))
        return false;
    return expect(path.laneResetCounter.load() == 0 && path.confirmedCounter.load() == 0, check::kBacklogRateFlush);
}

// The state of one guard variant, applied to a prepared path. False when the ownership steps of
// variants 3 and 4 did not take.
bool applyGuardState(OutputPath &path, int variant)
{
    switch (variant) {
    case 1:
        path.laneResetCounter.store(1);
        return true;
    case 2:
        path.cancelSignal = std::make_shared<AudioStopContext>();
        path.cancelSignal->set();
        return true;
    case 3:
    case 4: {
        path.ownershipWord = std::make_shared<AudioOwnershipWord>(4);
        path.ownerState = std::make_unique<AudioOwnerState>();
        path.ownerState->ownerId = 123;
        path.ownerState->generation = 456;
        const AudioOwnershipResult claim = transitionAudioOwnership(*path.ownershipWord, 8, true, std::nullopt, false);
        if (claim.ownerToken < 1 || claim.ownerToken > 0xFFFFFE)
            return false;
        if (!advanceAudioOwnership(*path.ownershipWord, claim.ownerToken, claim.epoch, claim.mask, 0))
            return false;
        if (variant == 3)
            return true;
        std::uint32_t idle = 0;
        if (!path.ownerState->state.compare_exchange_strong(idle, (claim.ownerToken << 8) + 1))
            return false;
        const std::uint32_t armed = path.ownerState->state.load();
        path.ownerState->state.store((armed & ~std::uint32_t(0xE3)) | 2);
        return true;
    }
    case 5:
        path.baseTarget.store(1200);
        return true;
    case 6:
        path.laneResetCounter.store(1);
        path.seenCounter.store(1);
        return true;
    default:
        return true;
    }
}

bool trimRefusedIn(int variant)
{
    BarePath bare(variant == 0 ? 1 : 0);
    if (!expect(bare.prepare(48000, kTrimTarget), check::guardCheck(variant, check::kGuardFormat)))
        return false;
    if (!expect(applyGuardState(*bare.path, variant), check::guardCheck(variant, check::kGuardOwnership)))
        return false;
    if (!expect(bare.push(0.25f, variant == 5 ? 4800 : 6000), check::guardCheck(variant, check::kGuardPush)))
        return false;
    if (!expect(bare.pull(240, 240) == 240, check::guardCheck(variant, check::kGuardPull)))
        return false;
    if (!expect(bare.path->lane.queued() >= 32001, check::guardCheck(variant, check::kGuardNotTrimmed)))
        return false;
    const bool requested = variant == 1 || variant == 6;
    return expect(bare.flushCountersAre(requested ? 1 : 0, variant == 6 ? 1 : 0, 0),
                  check::guardCheck(variant, check::kGuardFlushCounters));
}

} // namespace

bool runOutputBacklogTrim(RunnerFixtures &)
{
    return backlogAt48000() && backlogAt44100();
}

bool runOutputTrimGuards(RunnerFixtures &)
{
    for (int variant = 0; variant <= 6; ++variant)
        if (!trimRefusedIn(variant))
            return false;
    return true;
}

bool runOutputSilenceAccounting(RunnerFixtures &)
{
    BarePath bare(1);
    if (!expect(bare.prepare(48000, kTrimTarget), check::kSilenceCounters))
        return false;
    OutputPath &path = *bare.path;
    const auto addSilence = [&path](std::atomic<std::uint64_t> &kind, std::uint64_t frames) {
        kind.fetch_add(frames);
        path.stream->silentFrames.fetch_add(frames);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    };
    addSilence(path.supply.unattachedSilentFrames, 17);
    addSilence(path.supply.primingSilentFrames, 31);
    addSilence(path.supply.starvedFrames, 47);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!expect(path.supply.unattachedSilentFrames.load() == 17 && path.supply.primingSilentFrames.load() == 31
                    && path.supply.starvedFrames.load() == 47 && path.stream->silentFrames.load() == 95,
                check::kSilenceCounters))
        return false;
    addSilence(path.supply.starvedFrames, 11);
    return expect(path.supply.starvedFrames.load() == 58 && path.stream->silentFrames.load() == 106,
                  check::kSilenceMoreStarved);
}

} // namespace zolv::engine::selftest
