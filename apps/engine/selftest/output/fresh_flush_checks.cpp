#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "apps/engine/selftest/fixtures/render_devices.h"
#include "core/audio/engine/ownership/owner_state.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "core/audio/engine/paths/output/render_step.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>

// Group 5: lane restarts that carry a marker (where the lane stood when the restart was asked
// for), each variant on a fresh shared path at 48000 Hz with a 240-frame buffer and the ownership
// probe device. A valid marker keeps only the audio written after it and plays it in the restart's
// own cycle; a plain, superseded, off-by-one or privacy-muted restart drops the lane; a failed
// device restart faults the path; an exclusive stream plays silent buffers and does not restart;
// a marker that waits for the owner holds its tail in silence until the owner is armed with the
// marker's token, and drops it on a further restart, a new token, or an owner change mid-packet.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint32_t kFreshRate = 48000;
constexpr std::uint32_t kFreshBufferFrames = 240;
constexpr std::uint64_t kFreshDefaultTarget = 480;
constexpr std::uint32_t kOldFrames = 1024;
constexpr std::uint32_t kFreshTailFrames = 1440;
constexpr std::uint32_t kShortFreshFrames = 64;
constexpr std::uint64_t kFreshOwner = 11;
constexpr float kFreshFlushOldLevel = 0.75f;
constexpr float kFreshFlushTailLevel = 0.125f;
constexpr int kFreshVariants = 17;
constexpr std::uint64_t kFreshLaneFrameBytes = 8; // a stereo float frame

enum FreshStep { kFreshSetup = 0, kFreshRequest = 1, kFreshFirst = 2, kFreshArm = 3, kFreshSecond = 4 };

int freshCheck(int variant, FreshStep step)
{
    return check::kFreshFlushBase + 5 * variant + int(step);
}

bool ownerScoped(int v)
{
    return v >= 12;
}

bool skipsPreStep(int v)
{
    return v == 8 || v == 12 || v == 13 || v == 15 || v == 16;
}

// One variant's path and device; the path goes with the variant.
struct FreshFlushVariant {
    explicit FreshFlushVariant(int variant) : v(variant) {}

    bool make()
    {
        path = newFixtureOutputPath(&privacy, &privacyHeld, OutputBindingEntry{});
        if (!prepareFixtureOutputPath(*path, FixtureStream{kFreshRate, kFreshBufferFrames, kFreshBufferFrames, false}))
            return false;
        path->startTarget = kFreshDefaultTarget;
        path->pairedStartTarget = kFreshDefaultTarget;
        path->baseTarget.store(kFreshDefaultTarget);
        device.path = path.get();
        return true;
    }
    bool push(float level, std::uint32_t frames)
    {
        samples.fill(level);
        for (std::uint32_t done = 0; done < frames;) {
            const std::uint32_t n = std::min<std::uint32_t>(frames - done, kFixtureDeviceFrames);
            if (!pushLaneFrames(*path, samples.data(), n))
                return false;
            done += n;
        }
        return true;
    }
    void zeroDevice()
    {
        device.padding = 0;
        device.acquired = 0;
        device.restarts = 0;
        device.releases = 0;
        device.quietFrames = 0;
        device.peakAll = 0.0f;
        device.peakAfter64 = 0.0f;
    }
    // A fresh ownership word and an owner record that is not armed: a token taken and its hold
    // flags cleared again.
    bool takeOwnership()
    {
        path->ownershipWord = std::make_shared<AudioOwnershipWord>(ownership::kInitialWord);
        path->ownerState = std::make_unique<AudioOwnerState>();
        path->ownerState->ownerId = kFreshOwner;
        path->ownerState->generation = 1;
        return newToken();
    }
    bool newToken()
    {
        AudioOwnershipWord &word = *path->ownershipWord;
        const AudioOwnershipResult claim = transitionAudioOwnership(word, ownership::kDeviceHold, true, std::nullopt, false);
        return ownership::isValidToken(claim.ownerToken)
            && advanceAudioOwnership(word, claim.ownerToken, claim.epoch, claim.mask, 1)
            && ownership::flagsOf(word.load()) == 0;
    }
    bool armOwner()
    {
        const std::uint32_t token = ownership::tokenOf(path->ownershipWord->load());
        return ownership::isValidToken(token) && path->ownerState->arm(token) && path->isAuthorized();
    }
    std::uint64_t laneFrames() const { return path->laneQueueFrames(); }

    const int v;
    std::uint8_t privacy = 0;
    std::atomic<std::uint8_t> privacyHeld{0};
    std::unique_ptr<OutputPath> path;
    OwnershipProbeRenderDevice device;
    std::array<float, 2 * kFixtureDeviceFrames> samples{};
};

// Step 8: what a variant does between its fresh audio and the render step.
bool variantAction(FreshFlushVariant &f)
{
    OutputPath &p = *f.path;
    switch (f.v) {
    case 3:
        p.laneResetCounter.fetch_add(1);
        return true;
    case 4:
        p.requestLaneRestart(0);
        p.requestLaneRestart(0);
        return true;
    case 6:
        f.device.failRestart = true;
        return true;
    case 7:
        p.stream->exclusive = true;
        return true;
    case 9: {
        LaneMarker marker;
        if (!p.laneMarkers.pop(marker))
            return false;
        ++marker.position;
        LaneMarker *slot = p.laneMarkers.producerSlot();
        if (!slot)
            return false;
        *slot = marker;
        p.laneMarkers.publish();
        return true;
    }
    case 10:
        f.privacy = 1;
        f.privacyHeld.store(1);
        return true;
    case 11:
        f.device.flushDuringRestart = true;
        return true;
    default:
        return true;
    }
}

// The reader catches up with the clear point and then consumes 64 frames past it.
bool readerPassesClearPoint(FreshFlushVariant &f, std::uint64_t clearPoint)
{
    auto &lane = f.path->lane;
    const std::uint64_t read = lane.readPosition.load();
    const std::uint64_t write = lane.writePosition.load();
    if (read <= clearPoint && clearPoint <= write)
        lane.readPosition.store(clearPoint);
    if (lane.writePosition.load() - lane.readPosition.load() < 64 * kFreshLaneFrameBytes)
        return false;
    lane.readPosition.store(lane.readPosition.load() + 64 * kFreshLaneFrameBytes);
    return true;
}

bool firstExpectation(const FreshFlushVariant &f, bool stepped, std::uint64_t c0, std::uint64_t r0)
{
    const OutputPath &p = *f.path;
    const OwnershipProbeRenderDevice &d = f.device;
    const std::uint64_t completed = p.confirmedCounter.load();
    if (f.v == 6)
        return !stepped && d.restarts == 1 && completed == c0 && p.lastResult.load() < 0;
    if (!stepped || p.seenCounter.load() != r0)
        return false;
    switch (f.v) {
    case 7:
        return d.restarts == 0 && d.quietFrames == std::int32_t(kFreshBufferFrames) && p.exclusiveSilentBlocks == 1
            && completed == c0;
    case 11:
        return d.restarts == 1 && completed == r0 && p.laneResetCounter.load() == r0 + 1
            && d.quietFrames == std::int32_t(kFreshBufferFrames) && d.peakAll == 0.0f;
    case 0:
    case 5:
    case 8:
        return d.restarts == 1 && completed == r0 && d.releases == 1 && d.quietFrames < 64 && d.peakAfter64 > 0.124f
            && d.peakAll < 0.15f && f.laneFrames() != 0 && p.supply.starvedFrames.load() == 0;
    case 2:
        return d.restarts == 1 && completed == r0 && d.quietFrames == std::int32_t(kFreshBufferFrames)
            && d.peakAfter64 == 0.0f && f.laneFrames() == kShortFreshFrames;
    case 14:
        return d.restarts == 1 && completed == r0 && d.peakAll == 0.0f;
    case 12:
    case 13:
    case 15:
    case 16:
        return d.restarts == 0 && completed == r0 && d.peakAll == 0.0f && f.laneFrames() == kFreshTailFrames
            && p.activeMarker.counter == r0;
    default: // 1, 3, 4, 9, 10
        return d.restarts == 1 && completed == r0 && d.quietFrames == std::int32_t(kFreshBufferFrames)
            && d.peakAfter64 == 0.0f && f.laneFrames() == 0;
    }
}

bool heldTailStep(FreshFlushVariant &f)
{
    OutputPath &p = *f.path;
    if (f.v == 15 && !expect(f.newToken(), freshCheck(f.v, kFreshArm)))
        return false;
    if (f.v == 13)
        p.laneResetCounter.fetch_add(1);
    if (!expect(f.armOwner(), freshCheck(f.v, kFreshArm)))
        return false;
    f.device.restampOnGetBuffer = f.v == 16;
    f.zeroDevice();
    if (!expect(p.renderStep(f.device) && p.activeMarker.counter == 0, freshCheck(f.v, kFreshSecond)))
        return false;
    const OwnershipProbeRenderDevice &d = f.device;
    if (f.v == 12)
        return expect(d.peakAfter64 > 0.124f && d.peakAll < 0.15f && d.restarts == 0, freshCheck(f.v, kFreshSecond));
    return expect(d.peakAll == 0.0f && f.laneFrames() == 0, freshCheck(f.v, kFreshSecond));
}

bool runFreshVariant(int v)
{
    FreshFlushVariant f(v);
    if (!expect(f.make() && f.push(kFreshFlushOldLevel, kOldFrames), freshCheck(v, kFreshSetup)))
        return false;
    OutputPath &p = *f.path;
    if (!skipsPreStep(v)
        && !expect(p.renderStep(f.device) && f.device.peakAfter64 > 0.7f && p.restartNeeded != 0,
                   freshCheck(v, kFreshSetup)))
        return false;
    f.zeroDevice();
    if (ownerScoped(v) && !expect(f.takeOwnership(), freshCheck(v, kFreshRequest)))
        return false;

    const std::uint64_t clearPoint = p.lane.writePosition.load();
    if (v == 1)
        p.laneResetCounter.fetch_add(1);
    else
        p.requestLaneRestart(ownerScoped(v) ? 1 : 0);
    if (!expect(f.push(kFreshFlushTailLevel, v == 2 ? kShortFreshFrames : kFreshTailFrames), freshCheck(v, kFreshRequest)))
        return false;
    if (!expect(variantAction(f) && (v != 5 || readerPassesClearPoint(f, clearPoint)), freshCheck(v, kFreshRequest)))
        return false;

    const std::uint64_t c0 = p.confirmedCounter.load();
    const std::uint64_t r0 = p.laneResetCounter.load();
    const bool stepped = p.renderStep(f.device);
    if (v == 0 || v == 5 || v == 8)
        std::printf("FRESH_HARD_FLUSH scenario=%d released=%u silent_frames=%u settled=%.9f retained_frames=%zu "
                    "hard_resets=%u\n",
                    v, unsigned(f.device.releases), unsigned(f.device.quietFrames), double(f.device.peakAfter64),
                    std::size_t(f.laneFrames()), unsigned(f.device.restarts));
    if (!expect(firstExpectation(f, stepped, c0, r0), freshCheck(v, kFreshFirst)))
        return false;
    if (v == 12 || v == 13 || v == 15 || v == 16)
        return heldTailStep(f);
    return true;
}

} // namespace

bool runFreshHardFlush(RunnerFixtures &)
{
    for (int v = 0; v < kFreshVariants; ++v)
        if (!runFreshVariant(v))
            return false;
    std::printf("PASS fresh hard flush preserves only post-clear PCM; ordinary/stale/full/short/reset-failure/exclusive "
                "remain conservative\n");
    return true;
}

} // namespace zolv::engine::selftest
