#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/output_owners.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "core/audio/engine/rings/sinc_resampler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

// Group 39 on fixture paths without a device: a backlog built up before the device started is cut
// once to the target, keeping the newest audio, and a steady 5 ms cadence never trims again; with a
// target of a period's engine frames plus 96, producer and device clocks in every phase and tie
// order run 1000 periods without a trim, a missing frame or a rebuffer; the trim fires only above
// four targets, never at exactly four.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint32_t kEngineRate = 48000;
constexpr std::uint32_t kMaxPush = 4800;
constexpr float kStale = -0.01f;
constexpr float kFresh = 0.01f;
// A trim's fade-in lasts 8 ms (384 frames at 48000 Hz) from the first fresh frame that reaches the
// output: the restarted converter first gives half its taps (plus one) of silence at a unit step.
constexpr std::int32_t kTrimFadeFrames48k = 384;
constexpr std::int32_t kRestartDelayFrames = kSincTaps / 2 + 1;

struct GuardPath {
    std::uint8_t privacyA = 0;
    std::atomic<std::uint8_t> privacyB{0};
    std::unique_ptr<OutputPath> path;
    std::vector<float> frames = std::vector<float>(2 * std::size_t(kMaxPush));

    bool make(std::uint32_t rate)
    {
        assignOutputPath(path, makeEnvelopeFixturePath(&privacyA, &privacyB, OutputBindingEntry{}, rate));
        return path != nullptr;
    }
    bool push(float value, std::uint32_t n)
    {
        std::fill(frames.begin(), frames.begin() + std::ptrdiff_t(2 * n), value);
        return pushLaneFrames(*path, frames.data(), n);
    }
    std::uint64_t backlog() const { return path->laneQueueFrames(); }
    bool clean() const
    {
        const OutputSupplyStats &s = path->supply;
        return s.starvedFrames.load() == 0 && s.primingSilentFrames.load() == 0 && s.rebufferCount.load() == 0;
    }
};

// The target of a period of `deviceFrames` at `rate`: its engine frames (rounded up) plus 96, at
// least 240.
std::uint64_t periodTarget(std::uint32_t deviceFrames, std::uint32_t rate)
{
    const auto engineFrames = std::uint64_t(std::ceil(double(deviceFrames) * kEngineRate / rate));
    return engineFrames >= 145 ? engineFrames + 96 : 240;
}

bool mediumBacklogGuard(std::uint32_t backlog)
{
    GuardPath g;
    if (!expect(g.make(48000), check::kMediumFixture))
        return false;
    if (!expect(g.push(kStale, backlog - 480) && g.push(kFresh, 480), check::kMediumPush))
        return false;
    if (!expect(pullPathFrames(*g.path, 240), check::kMediumFirstRender))
        return false;
    const OutputSupplyStats &s = g.path->supply;
    if (!expect(s.backlogTrimCount.load() == 1 && s.backlogDroppedFrames.load() == backlog - 480 && g.backlog() == 240
                    && g.path->fadeInFrames == kTrimFadeFrames48k + kRestartDelayFrames - 240 && g.path->scratch[2 * 239] > 0.0f,
                check::kMediumFirstTrim))
        return false;
    for (int i = 0; i < 1000; ++i)
        if (!expect(g.push(kFresh, 240) && pullPathFrames(*g.path, 240), check::kMediumCadenceStep))
            return false;
    if (!expect(g.backlog() <= 480 && s.backlogTrimCount.load() == 1 && g.path->fadeInFrames == 0 && g.clean(),
                check::kMediumSteady))
        return false;
    std::printf("OUTPUT_MEDIUM_BACKLOG_GUARD beforeFrames=%zu firstAfterFrames=%zu afterFiveSeconds=%zu trimEvents=%llu "
                "droppedFrames=%llu missing=%llu rebuffers=%llu noPhysicalDevices=1\n",
                std::size_t(backlog), std::size_t(240), std::size_t(g.backlog()),
                static_cast<unsigned long long>(s.backlogTrimCount.load()),
                static_cast<unsigned long long>(s.backlogDroppedFrames.load()),
                static_cast<unsigned long long>(s.starvedFrames.load()),
                static_cast<unsigned long long>(s.rebufferCount.load()));
    return true;
}

bool backlogCadenceGuard(std::uint32_t rate, std::uint32_t ms, std::uint32_t order, std::uint32_t phase)
{
    GuardPath g;
    if (!expect(g.make(rate), check::kCadenceFixture))
        return false;
    const auto deviceFrames = std::uint32_t(std::llround(double(rate) * ms / 1000.0));
    const double engineFrames = double(deviceFrames) * kEngineRate / rate;
    const std::uint64_t target = periodTarget(deviceFrames, rate);
    g.path->baseTarget.store(target);
    if (!expect(g.push(kFresh, std::uint32_t(target) + 256), check::kCadenceStep))
        return false;
    double producerClock = phase;
    double deviceClock = 0.0;
    std::uint64_t minimum = 8192;
    std::uint64_t maximum = 0;
    for (std::uint32_t periods = 0; periods < 1000;) {
        if (producerClock < deviceClock || (producerClock == deviceClock && order == 0)) {
            if (!expect(g.push(kFresh, 256), check::kCadenceStep))
                return false;
            producerClock += 256;
        } else {
            minimum = std::min(minimum, g.backlog());
            maximum = std::max(maximum, g.backlog());
            if (!expect(pullPathFrames(*g.path, deviceFrames), check::kCadenceStep))
                return false;
            deviceClock += engineFrames;
            ++periods;
        }
    }
    const OutputSupplyStats &s = g.path->supply;
    if (!expect(s.backlogTrimCount.load() == 0 && s.backlogDroppedFrames.load() == 0 && g.clean(), check::kCadenceClean))
        return false;
    std::printf("OUTPUT_BACKLOG_CADENCE_GUARD rate=%u ms=%u order=%u phase=%u events=%u targetFrames=%zu minimum=%zu "
                "maximum=%zu trimEvents=0 missing=0 rebuffers=0 noPhysicalDevices=1\n",
                rate, ms, order, phase, 1000u, std::size_t(target), std::size_t(minimum), std::size_t(maximum));
    return true;
}

bool trimThreshold(std::uint32_t rate, std::uint32_t excess)
{
    GuardPath g;
    if (!expect(g.make(rate), check::kThresholdFixture))
        return false;
    const auto deviceFrames = std::uint32_t(std::llround(0.009 * rate));
    const std::uint64_t target = periodTarget(deviceFrames, rate);
    g.path->baseTarget.store(target);
    if (!expect(g.push(kFresh, std::uint32_t(4 * target + excess)) && pullPathFrames(*g.path, deviceFrames),
                check::kThresholdRender))
        return false;
    const OutputSupplyStats &s = g.path->supply;
    return expect(s.backlogTrimCount.load() == excess && s.starvedFrames.load() == 0 && s.rebufferCount.load() == 0,
                  check::kThresholdTrims);
}

} // namespace

bool runOutputBacklogGuards(RunnerFixtures &)
{
    for (const std::uint32_t backlog : {2400u, 3840u, 4800u})
        if (!mediumBacklogGuard(backlog))
            return false;
    for (const std::uint32_t rate : {44100u, 48000u, 96000u})
        for (const std::uint32_t ms : {9u, 3u, 5u})
            for (const std::uint32_t order : {0u, 1u})
                for (const std::uint32_t phase : {0u, 1u, 127u, 255u})
                    if (!backlogCadenceGuard(rate, ms, order, phase))
                        return false;
    for (const std::uint32_t rate : {44100u, 48000u, 96000u})
        for (const std::uint32_t excess : {0u, 1u})
            if (!trimThreshold(rate, excess))
                return false;
    return true;
}

} // namespace zolv::engine::selftest
