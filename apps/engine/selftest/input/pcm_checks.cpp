#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/input/input_check_numbers.h"
#include "apps/engine/selftest/input/input_group_fixture.h"
#include "apps/engine/selftest/ring_fixture_engine.h"
#include "apps/engine/selftest/shared_checks.h"
#include "core/audio/engine/engine_constants.h"
#include "platform/host/vocabulary/hresult.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

// Group 34: one stereo fixture input "numeric-pcm" through the engine's input side: lanes keep
// their channel, the drift law follows a device 100 ppm slow or fast, a 44.1 kHz device feeds
// 233- and 247-frame blocks cleanly, a short capture holds the cycle back at most 20 ms (never a
// failed or unprimed one), a new native epoch hides what came before it, the short-supply records
// add up, and a lost device clears the meters.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint64_t kPcmLane1 = 1;
constexpr std::uint64_t kPcmLane2 = 2;
constexpr std::uint64_t kPcmFramesA = 512;
constexpr std::uint64_t kPcmFramesB = 441;
constexpr float kSilenceBound = 0.00002f;

// PCM A (0.2, -0.4) and PCM B (-0.6, 0.8), interleaved.
std::vector<float> pcmFrames(std::uint64_t frames, float left, float right)
{
    std::vector<float> pcm(std::size_t(frames) * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        pcm[2 * i] = left;
        pcm[2 * i + 1] = right;
    }
    return pcm;
}

// The two lanes' frame f: lane 1 between low and high, lane 2 minus twice lane 1.
bool lanesKeepTheirChannels(InputGroupFixture &fixture, std::size_t f, float low, float high)
{
    const float one = laneLeft(fixture.lane(0), f);
    const float two = laneLeft(fixture.lane(1), f);
    return one > low && one < high && std::fabs(two + 2.0f * one) < kSilenceBound;
}

void clearSupply(InputCapture &group)
{
    group.supply.rebufferCount.store(0);
    group.supply.underrunFrames.store(0);
}

bool driftFollowed(InputGroupFixture &fixture, const std::vector<float> &pcmA, double drift)
{
    InputCapture &group = fixture.group();
    fixture.discard();
    resetInputGroup(group, group.seenResyncMark);
    clearSupply(group);
    const std::uint64_t target = group.softwareTargetFrames.load();
    if (!expect(fixture.writeFrames(pcmA.data(), std::min<std::uint64_t>(target + 16, kPcmFramesA)), check::kPcmWrite))
        return false;
    double carried = 0.0;
    for (int block = 0; block < 2000; ++block) {
        fixture.gather(128);
        carried += 128.0 * (1.0 + drift);
        const auto frames = std::uint64_t(carried);
        carried -= double(frames);
        if (!expect(fixture.writeFrames(pcmA.data(), frames), check::kPcmWrite))
            return false;
    }
    const std::uint64_t buffered = group.queuedFrames.load();
    if (!expect(group.supply.rebufferCount.load() == 0 && group.supply.underrunFrames.load() == 0 && buffered >= 65
                    && buffered <= 511,
                check::kPcmDriftClean))
        return false;
    const double ppm = group.ratioPpm.load();
    if (!(drift * ppm > 0.0 && std::fabs(ppm) < 150.0)) {
        std::printf("INPUT_DRIFT_CORRECTION drift=%f ppm=%f buffered=%zu target=%zu\n", drift, ppm,
                    std::size_t(buffered), std::size_t(group.softwareTargetFrames.load()));
        return failedAt(check::kPcmDriftCorrection);
    }
    return true;
}

bool cadenceAt44100(InputGroupFixture &fixture, const std::vector<float> &pcmA)
{
    InputCapture &group = fixture.group();
    fixture.changeRate(44100, 441);
    fixture.discard();
    resetInputGroup(group, group.seenResyncMark);
    clearSupply(group);
    if (!expect(fixture.writeFrames(pcmA.data(), 441) && fixture.writeFrames(pcmA.data(), 441), check::kPcmWrite))
        return false;
    for (int block = 0; block < 2000; ++block) {
        const std::uint32_t frames = block % 2 == 0 ? 233 : 247;
        fixture.gather(frames);
        // The DC blocker has taken the constant away once it settled; nothing disturbs it.
        if (block >= 41
            && !expect(std::fabs(laneLeft(fixture.lane(0), frames - 1)) < kSilenceBound
                           && std::fabs(laneLeft(fixture.lane(1), frames - 1)) < kSilenceBound,
                       check::kPcmCadence))
            return false;
        if (block % 2 == 1 && !expect(fixture.writeFrames(pcmA.data(), 441), check::kPcmWrite))
            return false;
    }
    return expect(group.supply.rebufferCount.load() == 0 && group.supply.underrunFrames.load() == 0,
                  check::kPcmCadence);
}

bool captureLimitedCycles(InputGroupFixture &fixture, const std::vector<float> &pcmA)
{
    WasapiAudio::Data &data = fixture.data();
    InputCapture &group = fixture.group();
    InputPath &path = fixture.path();
    const InputConversionRefill refill{&path, &group, pcmA.data(), &data};

    // 7. A conversion refill, then a block longer than what is queued: one underrun.
    if (!refillInputConversion(refill))
        return false;
    fixture.gather(252);
    if (!expect(group.supply.underrunFrames.load() != 0 && group.supply.rebufferCount.load() == 1
                    && group.supply.lastShortSupply.producedEngineFrames.load() < 252,
                check::kPcmRefill))
        return false;
    if (!refillInputConversion(refill))
        return false;

    // 8. The cycle shortened to what the capture supplies, counted once as a burst.
    data.requestedFramesDeferred.store(0);
    data.bursts.store(0);
    data.expiredWaits.store(0);
    const std::uint32_t d = data.limitCycleToCapture(252, 1);
    if (!expect(d >= 1 && d <= 251, check::kPcmLimitedCycle))
        return false;
    fixture.gather(d);
    if (!expect(primedWithoutGaps(group) && d + data.requestedFramesDeferred.load() == 252 && data.bursts.load() == 1
                    && group.shortfallDeadline != 0 && lanesKeepTheirChannels(fixture, d - 1, 0.02f, 0.201f),
                check::kPcmLimitedCycle))
        return false;

    // 9. Caught up: the whole cycle, the deadline gone.
    if (!expect(fixture.writeFrames(pcmA.data(), 441), check::kPcmWrite))
        return false;
    const std::uint32_t e = std::min<std::uint32_t>(492 - d, 256);
    if (!expect(data.limitCycleToCapture(e, 1) == e && group.shortfallDeadline == 0, check::kPcmLimitCaughtUp))
        return false;
    fixture.gather(e);
    if (!expect(primedWithoutGaps(group), check::kPcmLimitCaughtUp))
        return false;

    // 10. Rounded to the quantum.
    if (!expect(data.limitCycleToCapture(192, 96) % 96 == 0, check::kPcmLimitQuantum))
        return false;

    // 11. Two native packets would be 200 ms: the wait is 20 ms, once.
    fixture.discard();
    group.shortfallDeadline = 0;
    path.stream->periodFrames = 4410;
    const platform::host::Clock &clock = data.services.clock();
    const std::int64_t before = clock.qpc();
    const std::uint32_t none = data.limitCycleToCapture(252, 1);
    const std::int64_t after = clock.qpc();
    const std::uint64_t deadline = group.shortfallDeadline;
    const auto longest = std::uint64_t(std::ceil(double(data.qpcFrequency) * 0.02));
    if (!expect(none == 0 && deadline > std::uint64_t(before) && deadline <= std::uint64_t(after) + longest,
                check::kPcmLimitDeadline))
        return false;
    if (!expect(fixture.writeFrames(pcmA.data(), 1) && data.limitCycleToCapture(252, 1) < 252
                    && group.shortfallDeadline == deadline,
                check::kPcmLimitDeadline))
        return false;
    const std::uint64_t expiredBefore = data.expiredWaits.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!expect(data.limitCycleToCapture(252, 1) == 252 && data.expiredWaits.load() == expiredBefore + 1,
                check::kPcmLimitExpired))
        return false;

    // 12. A failed input never holds a cycle back, nor an unprimed one.
    fixture.discard();
    path.stream->periodFrames = 441;
    group.shortfallDeadline = 0;
    path.lastResult.store(platform::host::E_FAIL);
    if (!expect(data.limitCycleToCapture(252, 1) == 252 && group.shortfallDeadline == 0, check::kPcmLimitFailedInput))
        return false;
    path.lastResult.store(0);
    if (!expect(data.limitCycleToCapture(252, 1) == 0 && group.shortfallDeadline != 0, check::kPcmLimitFailedInput))
        return false;
    resetInputGroup(group, group.seenResyncMark);
    if (!expect(group.shortfallDeadline == 0 && group.primed == 0 && data.limitCycleToCapture(252, 1) == 252
                    && group.shortfallDeadline == 0,
                check::kPcmLimitUnprimed))
        return false;
    fixture.discard();
    return true;
}

bool epochAndShortSupply(InputGroupFixture &fixture, const std::vector<float> &pcmA)
{
    InputCapture &group = fixture.group();
    const auto &supply = group.supply;
    const std::vector<float> pcmB = pcmFrames(kPcmFramesB, -0.6f, 0.8f);

    // 14. What came before the new native epoch is never heard.
    const std::uint64_t rebuffers = supply.rebufferCount.load();
    const std::uint64_t underruns = supply.underrunFrames.load();
    if (!expect(fixture.writeFrames(pcmB.data(), kPcmFramesB), check::kPcmWrite))
        return false;
    fixture.path().resyncMark.store(fixture.writePosition());
    if (!expect(fixture.writeFrames(pcmA.data(), 441) && fixture.writeFrames(pcmA.data(), 441), check::kPcmWrite))
        return false;
    fixture.gather(233);
    if (!expect(group.primed != 0 && supply.rebufferCount.load() == rebuffers && supply.underrunFrames.load() == underruns
                    && lanesKeepTheirChannels(fixture, 232, 0.02f, 0.201f),
                check::kPcmEpoch))
        return false;

    // 15. An empty ring: one rebuffer, and the records of the short block and of the run since the prime.
    fixture.discard();
    fixture.gather(233);
    const InputShortSupply &last = supply.lastShortSupply;
    const InputSincePrime &since = last.sincePrime;
    return expect(supply.rebufferCount.load() == rebuffers + 1 && last.requestedEngineFrames.load() == 233
                      && last.producedEngineFrames.load() < 233 && last.availableNativeFrames.load() == 0
                      && last.consumedNativeFrames.load() == 0 && !last.scratchExhausted.load()
                      && since.initialNativeFrames.load() == 882 && since.initialEngineRequest.load() == 233
                      && since.requestedEngineFrames.load() == 466 && since.consumedNativeFrames.load() > 0
                      && since.consumedNativeFrames.load() < 882
                      && since.producedEngineFrames.load() == last.producedEngineFrames.load() + 233,
                  check::kPcmShortSupply);
}

} // namespace

bool runInputPcmChecks(RunnerFixtures &fixtures)
{
    RingFixtureEngine &engine = *fixtures.ringEngine;
    WasapiAudio::Data &data = engine.audio->data();
    InputGroupFixture fixture(data);
    if (!expect(fixture.build(QStringLiteral("numeric-pcm"), {48000, 2, 240}), check::kPcmFormat))
        return false;
    fixture.addLane(kPcmLane1, 0, 0);
    fixture.addLane(kPcmLane2, 1, 1);
    const std::vector<float> pcmA = pcmFrames(kPcmFramesA, 0.2f, -0.4f);

    // 1. Each lane keeps its channel and the ratio between them.
    if (!expect(fixture.writeFrames(pcmA.data(), kPcmFramesA), check::kPcmWrite))
        return false;
    fixture.gather(128);
    if (!expect(lanesKeepTheirChannels(fixture, 127, 0.1f, 0.201f)
                    && laneRight(fixture.lane(0), 127) == laneLeft(fixture.lane(0), 127)
                    && laneRight(fixture.lane(1), 127) == laneLeft(fixture.lane(1), 127)
                    && fixture.queuedFrames() >= 381,
                check::kPcmChannelMap))
        return false;

    // 2-4. A device 100 ppm slow, then one 100 ppm fast.
    if (!driftFollowed(fixture, pcmA, -0.0001) || !driftFollowed(fixture, pcmA, 0.0001))
        return false;
    // 5-6. A 44.1 kHz device.
    if (!cadenceAt44100(fixture, pcmA))
        return false;

    // 7-13. The microphone's capture paces the cycle.
    const std::uint64_t microphone = data.microphoneSourceKey.load();
    data.microphoneSourceKey.store(kPcmLane1);
    fixture.path().captureWanted.store(1);
    const bool limited = captureLimitedCycles(fixture, pcmA);
    fixture.path().captureWanted.store(0);
    data.microphoneSourceKey.store(microphone);
    if (!limited)
        return false;
    fixture.group().primed = 0;

    // 14-15.
    if (!epochAndShortSupply(fixture, pcmA))
        return false;

    // 16. A lost device: the meters go to 0 and the engine's privacy flag stays clear.
    fixture.path().lastResult.store(platform::host::AUDCLNT_E_DEVICE_INVALIDATED);
    fixture.path().running.store(0);
    fixture.gather(128);
    return expect(fixture.lane(0).peakLeft.load() == 0.0f && fixture.lane(0).peakRight.load() == 0.0f
                      && fixture.lane(1).peakLeft.load() == 0.0f && fixture.lane(1).peakRight.load() == 0.0f
                      && engine.ownerPrivacy == 0,
                  check::kPcmDeviceLoss);
}

} // namespace zolv::engine::selftest
