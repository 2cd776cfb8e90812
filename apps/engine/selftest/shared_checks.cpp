/*
 * Holds check sequences shared by several groups; they work on an engine record supplied by the
 * caller and run its processing on the calling thread. The volume check feeds each block's end
 * state into the next, going from full gain to a quarter, to zero and back to full. The refill
 * brings an input to a known start and then pulls audio through it, leaving the converted result
 * in the record for the caller to judge.
 */
#include "apps/engine/selftest/shared_checks.h"

#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "core/session/graph/session_graph.h"

#include <cmath>
#include <limits>

namespace zolv::engine::selftest {

void expectedMonitorCopyPolicy(const std::uint8_t *originalPlaybackManaged, QJsonObject &out, const QString &policy,
                               bool blocked, bool previewBlocked, bool additionalMonitorBlocked, bool copyPresent)
{
    // Starts from an empty object, so keys from an earlier use of `out` cannot survive into a
    // comparison. The managed byte is read at the time of the call and its pointer must not be
    // null.
    out = QJsonObject{};
    out.insert(QStringLiteral("policy"), policy);
    out.insert(QStringLiteral("blocked"), blocked);
    out.insert(QStringLiteral("previewBlocked"), previewBlocked);
    out.insert(QStringLiteral("additionalMonitorBlocked"), additionalMonitorBlocked);
    out.insert(QStringLiteral("copyPresent"), copyPresent);
    out.insert(QStringLiteral("localCopyOmitted"), false);
    out.insert(QStringLiteral("originalPlaybackManaged"), *originalPlaybackManaged != 0);
}

namespace {

constexpr std::uint32_t kRampBlockFrames = 256;
// Ten frames past the 240-frame ramp, so the gain must have arrived by then, and still inside the
// 256-frame block.
constexpr std::uint32_t kRampSettledFrame = 250;
constexpr float kStepTolerance = 1e-5f;
constexpr float kSettledTolerance = 1e-4f;
constexpr float kRampFrames = 240.0f;
constexpr float kLiveLevel = 0.15f;

bool allWithin(const float *samples, std::size_t count, float value, float tolerance)
{
    for (std::size_t i = 0; i < count; ++i)
        if (!(std::fabs(samples[i] - value) <= tolerance))
            return false;
    return true;
}

// The monitor lane's left samples move from `from` towards `to` monotonically, at most
// level / 240 a frame.
bool rampsMonotonically(const StereoBlock &monitor, float from, float to, float level)
{
    // The first sample is measured against `from`, so a jump at the block's start fails like one
    // in the middle. For level 0.24 the largest allowed step is 0.001 plus the tolerance.
    float previous = from;
    const bool down = to < from;
    for (std::uint32_t i = 0; i < kRampBlockFrames; ++i) {
        const float x = monitor[2 * std::size_t(i)];
        if (!std::isfinite(x))
            return false;
        const bool bounded = down ? x <= previous + kStepTolerance && x >= to - kStepTolerance
                                        && previous - x <= level / kRampFrames + kStepTolerance
                                  : x <= to + kStepTolerance && x >= previous - kStepTolerance
                                        && x - previous <= level / kRampFrames + kStepTolerance;
        if (!bounded)
            return false;
        previous = x;
    }
    return true;
}

} // namespace

bool checkMonitorVolumeRamp(const MonitorVolumeRampBlock &block, float level)
{
    WasapiAudio &engine = *block.engine;
    WasapiAudio::Data &data = *block.data;
    QString error;
    // Stored straight into the record, so the refusals below have a known value to preserve. The
    // same value is then the target of the first ramp, which makes one block test both.
    data.previewGain.store(0.25f);
    error.clear();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float invalid : {-0.1f, 1.1f, std::numeric_limits<float>::quiet_NaN(), inf, -inf})
        if (!expect(!engine.setMonitorVolume(invalid, &error), check::kRampInvalidVolumeRefused))
            return false;
    if (!expect(data.previewGain.load() == 0.25f && data.processBlock(kRampBlockFrames), check::kRampVolumeKept))
        return false;
    if (!expect(rampsMonotonically(data.monitorBlock, level, 0.25f * level, level), check::kRampDown))
        return false;
    if (!expect(std::fabs(data.monitorBlock[2 * kRampSettledFrame] - 0.25f * level) <= kSettledTolerance
                    && data.previewGainRamped.load() == 0.25f,
                check::kRampDownSettled))
        return false;

    data.previewGain.store(0.0f);
    // Drops any text left by the refused volumes, because the accepted volume further down
    // requires an empty error.
    error.clear();
    if (!expect(data.processBlock(kRampBlockFrames), check::kRampMutedBlock))
        return false;
    // Tolerance 0 over all 512 samples means that muting takes effect from the first frame,
    // without a ramp. The live lane keeps its 0.15, so the monitor gain must not leak into it.
    if (!expect(allWithin(data.monitorBlock.data(), 2 * kRampBlockFrames, 0.0f, 0.0f)
                    && allWithin(data.liveBlock.data(), 2 * kRampBlockFrames, kLiveLevel, kSettledTolerance),
                check::kRampMutedMonitor))
        return false;
    constexpr std::uint64_t kMixes[] = {20, 21, 22, 23, 24};
    for (std::size_t i = 0; i < std::size(kMixes); ++i) {
        const float *mix = block.graph ? block.graph->mixOutputBuffer(kMixes[i]) : nullptr;
        // The expected level follows from the index: mix 22 is at index 2, so 0.3. A missing graph
        // or mix buffer fails the check too.
        if (!expect(mix && allWithin(mix, 2 * kRampBlockFrames, 0.15f * float(i), kStepTolerance), check::kRampMixesKept))
            return false;
    }

    if (!expect(engine.setMonitorVolume(1.0f, &error) && error.isEmpty() && data.processBlock(kRampBlockFrames),
                check::kRampFullVolume))
        return false;
    // Starts from 0 because the previous block was muted. At level / 240 a frame the full level is
    // reached around frame 240, just before the settled sample is read.
    if (!expect(rampsMonotonically(data.monitorBlock, 0.0f, level, level), check::kRampUp))
        return false;
    return expect(std::fabs(data.monitorBlock[2 * kRampSettledFrame] - level) <= kSettledTolerance
                      && data.previewGainRamped.load() == 1.0f,
                  check::kRampUpSettled);
}

bool refillInputConversion(const InputConversionRefill &block)
{
    InputPath &input = *block.input;
    InputCapture &group = *block.group;
    // The ring is emptied before the pushes below, so only the new source frames are gathered.
    // Stale frames, or converter history from an earlier run, would make the result depend on what
    // ran before.
    input.captureRing.dropQueued();
    group.primed = 0;
    group.ratio = 1.0;
    group.supply.rebufferCount.exchange(0);
    group.supply.underrunFrames.exchange(0);
    for (const auto &lane : group.lanes) {
        initSincResampler(lane->resampler, kRefillInputRate, kEngineSampleRate);
        lane->dcBlocker.reset();
        lane->gate.reset();
    }
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(block.sourceFrames);
    // 441 frames of two 4-byte floats make 3528 bytes, so the ring must have room for 7056 after
    // both pushes.
    constexpr std::size_t kSourceBytes = std::size_t(kRefillSourceFrames) * 2 * sizeof(float);
    if (!expect(input.captureRing.write(bytes, kSourceBytes), check::kRefillFirstPush))
        return false;
    if (!expect(input.captureRing.write(bytes, kSourceBytes), check::kRefillSecondPush))
        return false;
    // Uneven sizes make the converter carry its position across block borders. The 722 engine
    // frames need about 663 source frames (722 x 44100 / 48000), so the 882 pushed cover them with
    // some to spare.
    for (const std::uint32_t frames : {233u, 247u, 242u})
        block.data->gatherInputs(frames);
    return true;
}

} // namespace zolv::engine::selftest
