#include "apps/engine/selftest/handover/precondition_scenario.h"

#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "apps/engine/selftest/handover/handover_probe_device.h"
#include "core/audio/engine/paths/output/render_step.h"

#include <array>
#include <cstdio>

namespace zolv::engine::selftest {

namespace {

constexpr std::uint32_t kPacketFrames = 144;
constexpr std::uint32_t kSourceFrames = 512;
constexpr std::uint64_t kPreconditionOwner = 7202;

} // namespace

bool runMonitorHandoverPreconditionScenario()
{
    std::uint8_t privacy = 0;
    std::atomic<std::uint8_t> held{0};
    const std::unique_ptr<OutputPath> path = newFixtureOutputPath(&privacy, &held, OutputBindingEntry{});
    if (!prepareFixtureOutputPath(*path, {48000, kPacketFrames, kPacketFrames, true})
        || !prepareFixtureOwnership(path->ownershipWord, path->ownerState, kPreconditionOwner))
        return false;
    HandoverProbeRenderDevice device;
    device.path = path.get();
    std::array<float, 2 * kSourceFrames> source{};
    source.fill(0.1f);

    path->laneResetCounter.fetch_add(1); // the flush comes before any audio
    const bool first = path->renderStep(device) && path->exclusiveSilentBlocks == 1 && path->confirmedCounter.load() == 0
        && device.stats().silentFrames == kPacketFrames;
    device.play(240);
    const bool fed = pushLaneFrames(*path, source.data(), kSourceFrames);
    const bool second = path->renderStep(device) && path->exclusiveSilentBlocks == 0
        && path->confirmedCounter.load() == 1 && device.stats().silentFrames == 2 * kPacketFrames;
    device.play(240);
    const bool third = path->renderStep(device) && device.totalReleased == 3 * kPacketFrames
        && device.stats().silentFrames == 2 * kPacketFrames && device.stats().nativeResets == 0
        && path->stream->framesTransferred.load() == 3 * kPacketFrames && device.healthy;
    const bool passed = first && fed && second && third;
    std::printf("MONITOR_HANDOVER_PRECONDITION entrance=Exclusive name=whole-packet-hard-two-silent-then-normal passed=%u "
                "first=%u source=%u second=%u third=%u released=%zu silent=%zu hardCompleted=%llu\n",
                unsigned(passed), unsigned(first), unsigned(fed), unsigned(second), unsigned(third),
                std::size_t(device.totalReleased), std::size_t(device.stats().silentFrames),
                static_cast<unsigned long long>(path->confirmedCounter.load()));
    return passed;
}

} // namespace zolv::engine::selftest
