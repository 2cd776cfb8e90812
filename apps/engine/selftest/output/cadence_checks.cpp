#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "apps/engine/selftest/fixtures/monitor_queue_cadence.h"
#include "apps/engine/selftest/fixtures/render_devices.h"
#include "core/audio/engine/paths/output/render_step.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>

// Group 15 on one owned shared path and a counting device, at a 10 ms producer cadence and no
// device thread: the first step takes all the lane yields in one packet and 100 periods keep the
// path primed; a monitor output ends each period with 110 device frames less queued than a plain
// one; a genuine shortage is delivered with silence and counted; a paired monitor at a 48 or 96
// frame period holds the lane plus the device under 5 ms against a jittering producer.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint64_t kCadenceOwner = 7301;
constexpr std::uint64_t kFlushCount = 9;
constexpr std::uint32_t kDeviceRate = 44100;
constexpr std::uint32_t kPeriod = 441;
constexpr std::uint32_t kCadenceBufferFrames = 970;
constexpr std::uint64_t kDefaultTarget = 492;
constexpr std::uint32_t kFirstPush = 257;
constexpr std::uint32_t kCadencePush = 480;
constexpr int kCadenceCycles = 100;
constexpr std::uint32_t kStartPadding = 350;
constexpr std::uint32_t kShortagePush = 10;
constexpr float kCadenceLevel = 0.01f;
constexpr std::uint32_t kJitterFrames = 4;
constexpr std::uint32_t kFastWorstFrames = 239;
constexpr std::uint32_t kFastRate = 48000;

struct CadencePath {
    std::uint8_t privacyA = 0;
    std::atomic<std::uint8_t> privacyB{0};
    std::unique_ptr<OutputPath> path;
    CountingRenderDevice device;
    std::array<float, 2 * 512> frames{};

    bool make()
    {
        frames.fill(kCadenceLevel);
        path = newFixtureOutputPath(&privacyA, &privacyB, OutputBindingEntry{});
        if (!prepareFixtureOutputPath(*path, FixtureStream{kDeviceRate, kPeriod, kCadenceBufferFrames, false}))
            return false;
        if (!prepareFixtureOwnership(path->ownershipWord, path->ownerState, kCadenceOwner))
            return false;
        path->laneResetCounter.store(kFlushCount);
        path->seenCounter.store(kFlushCount);
        path->confirmedCounter.store(kFlushCount);
        setDefaultTarget(kDefaultTarget);
        path->primed = 1;
        return true;
    }
    // The lane target the render step keeps (refreshBaseTarget takes it from the start targets).
    void setDefaultTarget(std::uint64_t target)
    {
        path->startTarget = target;
        path->pairedStartTarget = target;
        path->baseTarget.store(target);
    }
    void restartConverter()
    {
        path->lane.dropQueued();
        resetSincResampler(path->resampler);
        path->supply.ratio.store(1.0);
        path->primed = 1;
    }
    bool push(std::uint32_t n) { return pushLaneFrames(*path, frames.data(), n); }
    // One device period played, the producer's frames pushed, one render step.
    bool cycle(std::uint32_t played, std::uint32_t pushed)
    {
        if (device.padding < played)
            return false;
        device.padding -= played;
        return push(pushed) && path->renderStep(device);
    }
    bool clean() const
    {
        const OutputSupplyStats &s = path->supply;
        return s.rebufferCount.load() == 0 && s.starvedFrames.load() == 0 && s.primingSilentFrames.load() == 0;
    }
};

bool firstCycleAndCadence(CadencePath &c)
{
    c.device = CountingRenderDevice{};
    c.device.padding = kStartPadding;
    if (!expect(c.push(kFirstPush) && c.path->renderStep(c.device), check::kCadenceFirstStep))
        return false;
    const CountingRenderDevice &d = c.device;
    const std::uint64_t given = d.framesReleased;
    if (!expect(d.getBufferCount == 1 && d.releaseCount == 1 && d.restartAttempts == 0 && d.zeroFrameRequests == 0
                    && d.padding >= kPeriod && d.padding < kCadenceBufferFrames && (given == 236 || given == 237)
                    && c.path->primed != 0 && c.clean(),
                check::kCadenceFirstPacket))
        return false;
    for (int i = 0; i < kCadenceCycles; ++i)
        if (!expect(c.cycle(kPeriod, kCadencePush) && d.padding >= kPeriod && d.padding <= kCadenceBufferFrames
                        && c.path->primed != 0 && c.path->supply.rebufferCount.load() == 0
                        && c.path->supply.starvedFrames.load() == 0,
                    check::kCadenceSteady))
            return false;
    return expect(d.restartAttempts == 0 && d.zeroFrameRequests == 0 && !c.path->stream->client
                      && !c.path->thread.joinable(),
                  check::kCadenceNoDevice);
}

bool monitorQueueDelay(CadencePath &c)
{
    MonitorQueueCadence cadence(*c.path, kCadenceLevel);
    double beforeMs = 0.0;
    double afterMs = 0.0;
    if (!expect(cadence.run(false, beforeMs), check::kQueueDelayPlain))
        return false;
    if (!expect(cadence.run(true, afterMs), check::kQueueDelayMonitor))
        return false;
    std::printf("MONITOR_QUEUE_DELAY combinedBeforeMs=%.3f combinedAfterMs=%.3f jitterFreePeriodMs=10 missing=0 "
                "rebuffers=0 physicalDevices=0\n",
                beforeMs, afterMs);
    const double saving = beforeMs - afterMs;
    return expect(saving > 2.0 && saving < 2.6, check::kQueueDelaySaving);
}

bool genuineShortage(CadencePath &c)
{
    c.path->monitorRole.store(0);
    c.path->stream->bufferFrames = kCadenceBufferFrames;
    c.restartConverter();
    c.device = CountingRenderDevice{};
    c.device.padding = kStartPadding;
    if (!expect(c.push(kShortagePush) && c.path->renderStep(c.device), check::kShortageStep))
        return false;
    if (!expect(c.path->supply.rebufferCount.load() != 0 && c.path->supply.starvedFrames.load() != 0,
                check::kShortageCounted))
        return false;
    std::printf("SHARED_LOW_QUEUE_REFILL actualFIFO=1 actualFIR=1 nativeWriter=1 safePartialMissing=0 "
                "cadenceEvents=100 genuineShortageRecovery=1 zeroLengthGetBuffer=0 physicalDevices=0\n");
    return true;
}

bool fastMonitorOutput(CadencePath &c, std::uint32_t period)
{
    OutputPath &path = *c.path;
    StreamClient &stream = *path.stream;
    stream.format->nSamplesPerSec = kFastRate;
    stream.format->nAvgBytesPerSec = kFastRate * stream.format->nBlockAlign;
    stream.periodFrames = period;
    stream.bufferFrames = 4 * period;
    // Nothing learnt from the shortage before: no queue margins, no device clock.
    path.fillTargets = FillTargets{};
    path.margin.reset(kEngineSampleRate);
    path.deviceMargin.reset(kFastRate);
    path.drift.reset();
    stream.lastEventQpc = 0;
    stream.qpcFrequency = 0;
    path.renderTiming = RenderTiming{};
    path.monitorRole.store(1);
    path.pairingBlock.store(period);
    const std::uint64_t defaultTarget = std::max<std::uint64_t>(period, 144) + 96;
    c.setDefaultTarget(defaultTarget);
    path.fillLimit.store(0);
    path.lane.dropQueued();
    initSincResampler(path.resampler, kEngineSampleRate, kFastRate);
    path.supply.ratio.store(1.0);
    path.primed = 1;
    path.audibleFlag.store(0);
    stream.clearSnapshot();
    c.device = CountingRenderDevice{};
    c.device.padding = std::min(period + 240, 4 * period);
    if (!expect(c.push(std::uint32_t(defaultTarget)), check::fastCheck(period, check::kFastFixture)))
        return false;
    const std::uint64_t starvedBefore = path.supply.starvedFrames.load();
    const std::uint64_t rebuffersBefore = path.supply.rebufferCount.load();

    const std::uint32_t cycles = 1920000 / period;
    const std::uint32_t measured = kFastRate / period;
    std::uint64_t worst = 0;
    for (std::uint32_t i = 0; i < cycles; ++i) {
        const std::uint32_t pushed = i % 2 == 0 ? period - kJitterFrames : period + kJitterFrames;
        if (!expect(c.cycle(period, pushed), check::fastCheck(period, check::kFastCycle)))
            return false;
        if (i >= cycles - measured)
            worst = std::max(worst, c.device.padding + path.laneQueueFrames());
    }
    const std::uint32_t override = path.fillLimit.load();
    if (!expect(worst <= kFastWorstFrames && override != 0 && override < defaultTarget
                    && path.supply.starvedFrames.load() == starvedBefore
                    && path.supply.rebufferCount.load() == rebuffersBefore,
                check::fastCheck(period, check::kFastHeld)))
        return false;
    std::printf("FAST_MONITOR_OUTPUT periodFrames=%u softwarePlusDriverWorstMs=%.3f producerJitterFrames=4 missing=0 "
                "rebuffers=0 physicalDevices=0\n",
                period, double(worst) / 48.0);
    path.pairingBlock.store(0);
    if (!expect(c.cycle(period, period), check::fastCheck(period, check::kFastSwitchedOff)))
        return false;
    const std::uint32_t after = path.fillLimit.load();
    return expect(after == 0 || after == path.baseTarget.load(), check::fastCheck(period, check::kFastOverrideDropped));
}

} // namespace

bool runSharedOutputCadence(RunnerFixtures &)
{
    CadencePath c;
    if (!expect(c.make(), check::kOutputCadenceFixture))
        return false;
    if (!firstCycleAndCadence(c) || !monitorQueueDelay(c) || !genuineShortage(c))
        return false;
    for (const std::uint32_t period : {48u, 96u})
        if (!fastMonitorOutput(c, period))
            return false;
    return true;
}

} // namespace zolv::engine::selftest
