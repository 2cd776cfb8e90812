#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/wasapi_audio.h"

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

// Group 26: the engine's monitor stage on its own: latency, alignment of the delayed input, the
// limiter's ceiling, the mute and its missing tail, the delay line's handover and its bound.

namespace zolv::engine::selftest {

using private_audio::MonitorStage;
using private_audio::processOutputLimiter;

namespace {

constexpr std::uint32_t kStageFrames = 1024;
constexpr std::uint64_t kStageOwnerKey = 42;
constexpr std::uint32_t kHandoverCapacity = 0x20100; // 131,328 frames

struct StageBuffers {
    std::vector<float> direct = std::vector<float>(2 * kStageFrames);
    std::vector<float> second = std::vector<float>(2 * kStageFrames);
    std::vector<float> output = std::vector<float>(2 * kStageFrames);

    void clear()
    {
        std::fill(direct.begin(), direct.end(), 0.0f);
        std::fill(second.begin(), second.end(), 0.0f);
        std::fill(output.begin(), output.end(), 0.0f);
    }
    bool process(MonitorStage &stage, std::uint32_t frames, std::int32_t delay, std::uint32_t flags)
    {
        return processOutputLimiter(stage, direct.data(), second.data(), output.data(), frames, kStageOwnerKey, delay,
                                    flags, nullptr);
    }
    bool outputSilent(std::uint32_t frames) const
    {
        for (std::size_t i = 0; i < 2 * std::size_t(frames); ++i)
            if (output[i] != 0.0f)
                return false;
        return true;
    }
};

bool delayedInputLinesUp(MonitorStage &stage, StageBuffers &buffers)
{
    buffers.clear();
    buffers.direct[2 * 192] = buffers.direct[2 * 192 + 1] = 0.1f;
    buffers.second[0] = buffers.second[1] = 0.1f;
    if (!expect(buffers.process(stage, 512, 192, 0), check::kAlignmentCall))
        return false;
    std::size_t loudest = 0;
    for (std::size_t i = 1; i < 2 * 512; ++i)
        if (buffers.output[i] > buffers.output[loudest])
            loudest = i;
    return expect(loudest / 2 == 320 && buffers.output[loudest] > 0.19f, check::kAlignmentPeak);
}

bool ceilingHolds(MonitorStage &stage, StageBuffers &buffers)
{
    stage.fullReset();
    float largest = 0.0f;
    std::uint64_t n = 0;
    for (int block = 0; block < 12; ++block) {
        for (std::uint32_t i = 0; i < kStageFrames; ++i, ++n) {
            const float x = float(4.0 * std::sin(std::numbers::pi / 4.0 + 2.0 * std::numbers::pi * 0.25 * double(n)));
            buffers.direct[2 * i] = buffers.direct[2 * i + 1] = x;
            buffers.second[2 * i] = buffers.second[2 * i + 1] = x;
        }
        if (!expect(buffers.process(stage, kStageFrames, 0, 0), check::kCeilingCall))
            return false;
        if (block < 3)
            continue;
        for (std::uint32_t i = 1; i < kStageFrames; ++i)
            largest = std::max(largest, std::hypot(buffers.output[2 * (i - 1)], buffers.output[2 * i]));
    }
    return expect(largest > 0.8f && largest <= 0.951f, check::kCeilingHeld);
}

bool muteLeavesNoTail(MonitorStage &stage, StageBuffers &buffers)
{
    if (!expect(buffers.process(stage, 512, 0, private_audio::kMonitorMuteBit) && buffers.outputSilent(512),
                check::kMuteSilence))
        return false;
    std::fill(buffers.direct.begin(), buffers.direct.end(), 0.0f);
    std::fill(buffers.second.begin(), buffers.second.end(), 0.0f);
    return expect(buffers.process(stage, 512, 0, 0) && buffers.outputSilent(512), check::kMuteNoTail);
}

bool delayLineMovesWithTheStage(StageBuffers &buffers)
{
    auto first = std::make_unique<MonitorStage>(kHandoverCapacity);
    auto second = std::make_unique<MonitorStage>(kHandoverCapacity);
    buffers.clear();
    float loudest = -1.0f;
    std::uint64_t loudestFrame = 0;
    for (std::uint64_t block = 0; block < 131; ++block) {
        buffers.second[0] = buffers.second[1] = block == 0 ? 0.1f : 0.0f;
        if (block == 2)
            private_audio::transferMonitorStage(*first, *second);
        MonitorStage &stage = block < 2 ? *first : *second;
        if (!expect(buffers.process(stage, kStageFrames, std::int32_t(kHandoverCapacity), 0), check::kHandoverCall))
            return false;
        for (std::uint32_t i = 0; i < kStageFrames; ++i)
            if (buffers.output[2 * i] > loudest) {
                loudest = buffers.output[2 * i];
                loudestFrame = block * kStageFrames + i;
            }
    }
    if (!expect(loudestFrame == kHandoverCapacity + 128 && loudest > 0.09f, check::kHandoverPeak))
        return false;
    return expect(!buffers.process(*second, kStageFrames, std::int32_t(kHandoverCapacity) + 1, 0), check::kDelayBound);
}

} // namespace

bool runMonitorStageChecks(RunnerFixtures &)
{
    StageBuffers buffers;
    {
        const std::unique_ptr<MonitorStage> stage = makeComparisonMonitorStage();
        if (!expect(stage && stage->reportedLatency == 128, check::kStageLatency))
            return false;
        if (!delayedInputLinesUp(*stage, buffers) || !ceilingHolds(*stage, buffers) || !muteLeavesNoTail(*stage, buffers))
            return false;
    }
    return delayLineMovesWithTheStage(buffers);
}

} // namespace zolv::engine::selftest
