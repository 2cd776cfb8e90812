#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/fixture_sources.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

// Group 14 on bare 44100 Hz paths: a managed pull gives nothing until the lane holds the priming
// requirement, then starts at the first queued frame; a primed pull the lane cannot cover starves at
// its end and counts one rebuffer; an unmanaged pull only writes silence. The refill limit
// (adaptiveResampleFrames) holds a shared refill to what the lane can give while the device still
// holds a period, the converter running on bit for bit, and gives the whole request back whenever
// the path must not hold back (exclusive, private, a flush pending, the device running dry).

namespace zolv::engine::selftest {

namespace {

constexpr float kLevel = 0.25f;
constexpr float kTolerance = 2e-5f;
constexpr std::uint64_t kTarget = 720;

struct RefillPath {
    explicit RefillPath(std::uint8_t privacyByte) : privacy(privacyByte) {}
    bool prepare(std::uint32_t periodFrames)
    {
        path = newFixtureOutputPath(&privacy, &held, OutputBindingEntry{});
        if (!prepareFixtureOutputPath(*path, FixtureStream{44100, periodFrames, 1056, false}))
            return false;
        path->stream->periodFrames = periodFrames;
        path->baseTarget.store(kTarget);
        return true;
    }
    // Straight into the lane, as a producer that ignores the active flag.
    bool push(std::uint32_t frames)
    {
        const std::vector<float> samples(2 * std::size_t(frames), kLevel);
        return path->lane.write(reinterpret_cast<const std::uint8_t *>(samples.data()), samples.size() * sizeof(float));
    }
    void discardLane() { path->lane.readPosition.store(path->lane.writePosition.load()); }
    std::uint64_t pull(std::uint32_t frames, std::uint32_t packet, bool managed = true)
    {
        return path->renderTimeline(frames, packet, managed, path->snapshot());
    }
    std::uint32_t limit(std::uint32_t frames, std::uint64_t padding) const
    {
        return path->adaptiveResampleFrames(frames, padding);
    }
    float left(std::size_t frame) const { return path->scratch[2 * frame]; }
    std::uint64_t starved() const { return path->supply.starvedFrames.load(); }
    std::uint64_t rebuffers() const { return path->supply.rebufferCount.load(); }

    std::uint8_t privacy;
    std::atomic<std::uint8_t> held{0};
    std::unique_ptr<OutputPath> path;
};

bool primingChecks()
{
    RefillPath r(1);
    if (!expect(r.prepare(0) && r.push(720), check::kPrimingFixture))
        return false;
    OutputPath &path = *r.path;
    if (!expect(r.pull(512, 970) == 0 && path.primed == 0 && path.laneQueueFrames() == 720 && r.starved() == 0
                    && r.rebuffers() == 0,
                check::kPrimingTooFew))
        return false;
    if (!expect(r.pull(458, 458) == 458 && path.primed != 0 && r.starved() == 0 && r.rebuffers() == 0
                    && path.supply.maxPrimingRequiredFrames.load() == 1060 && path.baseTarget.load() == kTarget,
                check::kPrimingSmallerPacket))
        return false;
    r.discardLane();
    path.primed = 0;
    if (!expect(r.push(1060) && r.pull(512, 970) == 512 && r.pull(458, 458) == 458 && r.starved() == 0
                    && r.rebuffers() == 0 && std::fabs(r.left(457) - kLevel) <= kTolerance,
                check::kPrimingFromFirstFrame))
        return false;
    r.discardLane();
    const OutputShortSupply &shortSupply = path.supply.lastShortSupply;
    if (!expect(r.pull(441, 441) <= 440 && r.starved() != 0 && r.rebuffers() == 1
                    && shortSupply.availableEngineFrames.load() == 0 && shortSupply.consumedEngineFrames.load() == 0
                    && shortSupply.requestedNativeFrames.load() == 441
                    && shortSupply.packetRemainingNativeFrames.load() == 441
                    && shortSupply.producedNativeFrames.load() <= 440,
                check::kPrimingStarved))
        return false;
    return expect(r.pull(441, 441, false) == 0 && path.supply.unattachedSilentFrames.load() == 441
                      && path.laneQueueFrames() == 0,
                  check::kPrimingUnattached);
}

bool partialRefillChecks()
{
    RefillPath r(0);
    if (!expect(r.prepare(441) && r.push(478), check::kPrimingFixture))
        return false;
    OutputPath &path = *r.path;
    path.primed = 1;
    if (!expect(r.pull(441, 441) == 440 && r.starved() == 1 && r.rebuffers() == 1, check::kRefillFullRequest))
        return false;

    r.discardLane();
    resetSincResampler(path.resampler);
    path.supply.ratio.store(1.0);
    path.primed = 1;
    if (!expect(r.push(478), check::kRefillBounded))
        return false;
    // Asked twice, it gives the same and moves neither the lane nor the converter.
    const std::uint64_t queued = path.lane.queued();
    const double phase = path.resampler.phase;
    if (!expect(r.limit(441, 529) == 440 && r.limit(441, 529) == 440 && path.lane.queued() == queued
                    && path.resampler.phase == phase,
                check::kRefillBounded))
        return false;
    if (!expect(r.pull(440, 441) == 440 && path.primed != 0 && r.starved() == 1 && r.rebuffers() == 1
                    && std::fabs(r.left(439) - kLevel) <= kTolerance,
                check::kRefillBoundedPull))
        return false;
    const std::uint64_t left = path.lane.queued();
    if (!expect(r.limit(1, 529) == 0 && path.lane.queued() == left, check::kRefillNothingToGive))
        return false;

    const SincResampler saved = path.resampler;
    if (!expect(r.push(1) && r.limit(1, 529) == 1 && r.pull(1, 1) == 1 && path.primed != 0, check::kRefillOneFrame))
        return false;
    SincResampler reference = saved;
    bool pulled = false;
    float frame[2] = {};
    if (!expect(rateConverterStep(reference, pulled, frame, path.supply.ratio.load()) == 1
                    && frame[0] == path.scratch[0] && frame[1] == path.scratch[1] && r.starved() == 1
                    && r.rebuffers() == 1,
                check::kRefillBitExact))
        return false;

    // The whole request whenever the path must not hold back.
    bool protectedEverywhere = r.limit(441, 440) == 441;
    path.stream->exclusive = true;
    protectedEverywhere = protectedEverywhere && r.limit(441, 529) == 441;
    path.stream->exclusive = false;
    r.privacy = 1;
    protectedEverywhere = protectedEverywhere && r.limit(441, 529) == 441;
    r.privacy = 0;
    path.laneResetCounter.store(1);
    protectedEverywhere = protectedEverywhere && r.limit(441, 529) == 441;
    path.laneResetCounter.store(0);
    if (!expect(protectedEverywhere, check::kRefillProtection))
        return false;

    r.discardLane();
    return expect(r.limit(441, 0) == 441 && r.pull(441, 441) <= 440 && r.starved() >= 2 && r.rebuffers() == 2,
                  check::kRefillRealDepletion);
}

} // namespace

bool runSharedPartialRefill(RunnerFixtures &)
{
    if (!primingChecks() || !partialRefillChecks())
        return false;
    std::printf("SHARED_PARTIAL_REFILL actual full request starves one frame; bounded refill preserves PCM/FIR with "
                "queued headroom; privacy/exclusive/real depletion retain protection\n");
    return true;
}

} // namespace zolv::engine::selftest
