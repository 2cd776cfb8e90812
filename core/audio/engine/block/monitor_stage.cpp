/*
 * Sums a main input with a delayed side input and runs the result through a true-peak limiter,
 * block by block. Each block first compares the mix key, parameters and side delay with those
 * stored in the stage, and resets what no longer fits before any sample is processed. A committed
 * handover changes the stored key beforehand, so that the next block finds nothing to reset. A
 * transfer moves the same stored state into another stage.
 */
#include "core/audio/engine/block/monitor_stage.h"

#include "core/audio/engine/engine_constants.h"
#include "core/session/graph/graph_spec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

namespace zolv::engine::private_audio {

namespace {

constexpr std::uint32_t kOversampling = 4;
constexpr std::int32_t kLatencyBeyondLookahead = 32;
constexpr float kMaximumCeiling = 0.95f;
// About 80 ms of recovery, exact in single precision.
constexpr std::uint32_t kDefaultReleaseBits = 0x39888000u;
// 2 ms at 48 kHz as the default look-ahead's single-precision value rounds it.
constexpr float kDefaultLookaheadFrames = 96.0000076f;
constexpr float kMinimumLookaheadMs = 2.0f;
constexpr float kSampleLimit = 64.0f;
constexpr float kUnprotectedSumLimit = 8.0f;
constexpr std::uint32_t kHandoverMargin = 304;
// Exclusive: the longest handover allowed is 4096 frames.
constexpr std::uint32_t kHandoverLimit = 4097;
constexpr std::size_t kDelayLineAlignment = 32;

// The finite test comes first because std::clamp passes NaN through and would turn an infinity
// into full-limit output; both become silence instead.
float cleanSample(float sample)
{
    if (!std::isfinite(sample))
        return 0.0f;
    return std::clamp(sample, -kSampleLimit, kSampleLimit);
}

// Exact float comparison works here because the stored values came from the same calculation, so
// unchanged mix settings give equal results. Look-ahead is compared in oversampled samples: 96
// frames are stored as 384.
bool parametersDiffer(const MonitorStage &stage, const MonitorLimiterParameters &parameters)
{
    return stage.ceiling != parameters.ceiling || stage.release != parameters.release
        || stage.lookahead != kOversampling * parameters.lookaheadFrames;
}

// Refuses wherever the next block would reset the stage, and also while muted or when the bypass
// bit differs in either direction. A side delay length of -1 matches no valid delay, so a stage
// that still has to clear its line is refused too.
MonitorHandover handoverTest(const MonitorStage &stage, std::uint64_t oldKey, std::uint64_t newKey,
                             std::int32_t delayFrames, std::uint32_t flags, const session::GraphMix *mix)
{
    const MonitorLimiterParameters parameters = monitorLimiterParameters(mix);
    if (oldKey == 0 || newKey == 0 || oldKey == newKey || stage.mixKey != oldKey || stage.muted
        || (flags & kMonitorMuteBit) || stage.previousBypass != (flags & kMonitorBypassBit)
        || delayFrames != stage.sideDelayLength || parametersDiffer(stage, parameters))
        return {};
    // With a delay of 480 and a look-ahead of 96 frames this gives 480 + 96 + 304 = 880.
    const std::uint32_t frames = std::uint32_t(std::max(delayFrames, 0)) + parameters.lookaheadFrames + kHandoverMargin;
    if (frames >= kHandoverLimit)
        return {};
    return {true, frames};
}

} // namespace

MonitorLimiterParameters monitorLimiterParameters(const session::GraphMix *mix)
{
    MonitorLimiterParameters parameters;
    if (!mix) {
        parameters.ceiling = kMaximumCeiling;
        parameters.release = std::bit_cast<float>(kDefaultReleaseBits);
        parameters.lookaheadFrames = std::uint32_t(std::lround(kDefaultLookaheadFrames));
        return parameters;
    }
    const float rate = float(kEngineSampleRate);
    // Decibels to linear gain, capped: -6 dB gives about 0.501, while 0 dB would give 1.0 and
    // becomes 0.95.
    parameters.ceiling = std::min(std::pow(10.0f, mix->limiterCeilingDb / 20.0f), kMaximumCeiling);
    // One-pole coefficient: 80 ms at 48 kHz is 3840 frames, so 1 - exp(-1/3840), about 0.00026.
    parameters.release = 1.0f - std::exp(-1.0f / (mix->limiterReleaseMs * 0.001f * rate));
    // Shorter look-aheads are raised to the minimum: 1 ms counts as 2 ms, 96 frames at 48 kHz; 5
    // ms gives 240.
    parameters.lookaheadFrames =
        std::uint32_t(std::lround(std::max(mix->limiterLookaheadMs, kMinimumLookaheadMs) * 0.001f * rate));
    return parameters;
}

// Memory from the aligned operator new[] must be freed with the same alignment; a plain delete[]
// would be undefined behaviour.
void MonitorStage::AlignedFree::operator()(float *line) const
{
    ::operator delete[](line, std::align_val_t(kDelayLineAlignment));
}

MonitorStage::MonitorStage(std::uint32_t sideDelayCapacityFrames)
    : m_capacityFrames(sideDelayCapacityFrames)
{
    const MonitorLimiterParameters defaults = monitorLimiterParameters(nullptr);
    zolv::audio::designOversamplingFilters(filters);
    lookahead = kOversampling * defaults.lookaheadFrames;
    ceiling = defaults.ceiling;
    release = defaults.release;
    reportedLatency = std::int32_t(defaults.lookaheadFrames) + kLatencyBeyondLookahead;
    // A capacity of 0 leaves the line null; processOutputLimiter then accepts only a delay of 0,
    // which never touches the line.
    if (m_capacityFrames > 0) {
        const std::size_t samples = std::size_t(m_capacityFrames) * 2;
        m_delayLine.reset(static_cast<float *>(
            ::operator new[](samples * sizeof(float), std::align_val_t(kDelayLineAlignment))));
        std::memset(m_delayLine.get(), 0, samples * sizeof(float));
    }
    zolv::audio::enableTruePeakLimiter(limiter, std::int32_t(lookahead));
    resetVector = {0.0f, -1.0f, 0.0f, 1.0f};
    armed = 1;
}

// Uses the look-ahead already stored in the stage, so a caller that changes it must do so first.
// Ceiling, release, mix key and side delay length are left alone.
void MonitorStage::fullReset()
{
    zolv::audio::enableTruePeakLimiter(limiter, std::int32_t(lookahead));
    resetVector = {0.0f, -1.0f, 0.0f, 1.0f};
    armed = 1;
    if (m_delayLine)
        std::memset(m_delayLine.get(), 0, std::size_t(m_capacityFrames) * 2 * sizeof(float));
    sideDelayPosition = 0;
}

bool processOutputLimiter(MonitorStage &stage, const float *main, const float *side, float *output,
                          std::uint32_t frames, std::uint64_t mixKey, std::int32_t sideDelayFrames,
                          std::uint32_t flags, const session::GraphMix *mix)
{
    // Checked before any state changes, so a refused call leaves the stage as it was.
    if (frames > kMaxBlockFrames || !output || sideDelayFrames < 0
        || std::uint32_t(sideDelayFrames) > stage.sideDelayCapacityFrames())
        return false;

    const MonitorLimiterParameters parameters = monitorLimiterParameters(mix);
    const std::uint8_t bypass = std::uint8_t(flags & kMonitorBypassBit);
    // Clearing the bypass bit does not reset; only setting it does. The bit has no other effect
    // here: the sum passes through the limiter either way.
    if (mixKey != stage.mixKey || (bypass && !stage.previousBypass) || parametersDiffer(stage, parameters)) {
        stage.lookahead = kOversampling * parameters.lookaheadFrames;
        stage.fullReset();
        stage.reportedLatency = std::int32_t(parameters.lookaheadFrames) + kLatencyBeyondLookahead;
        stage.mixKey = mixKey;
        stage.sideDelayLength = sideDelayFrames;
        stage.ceiling = parameters.ceiling;
        stage.release = parameters.release;
    } else if (sideDelayFrames != stage.sideDelayLength) {
        // The whole capacity is cleared, not just the part in use, so that a longer delay cannot
        // bring back old samples. The position restarts too, since it could lie beyond a shorter
        // delay.
        if (float *line = stage.sideDelayLine())
            std::memset(line, 0, std::size_t(stage.sideDelayCapacityFrames()) * 2 * sizeof(float));
        stage.sideDelayPosition = 0;
        stage.sideDelayLength = sideDelayFrames;
    }
    // Stored before the mute return, so bypass edges are also tracked during muted blocks.
    stage.previousBypass = bypass;

    if (flags & kMonitorMuteBit) {
        // Resets once on entering mute. Later muted blocks only write zeros, and their input never
        // enters the delay line, so unmuting starts from silence.
        if (!stage.muted)
            stage.fullReset();
        stage.muted = 1;
        std::memset(output, 0, std::size_t(frames) * 2 * sizeof(float));
        return true;
    }
    stage.muted = 0;

    const std::uint64_t delay = std::uint64_t(stage.sideDelayLength);
    float *line = stage.sideDelayLine();
    // The sums first (each frame reads its own input before it writes the output, which may be
    // the main input), then the limiter on the whole block.
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (int channel = 0; channel < 2; ++channel) {
            float sample = side ? cleanSample(side[2 * i + channel]) : 0.0f;
            // The slot holds the sample written `delay` frames ago; the swap takes it out and
            // leaves the new one. With a delay of 3, the input of frame 0 comes out at frame 3. A
            // null side input stores zeros, so earlier samples still play out.
            if (delay > 0)
                std::swap(sample, line[2 * stage.sideDelayPosition + channel]);
            sample += main ? cleanSample(main[2 * i + channel]) : 0.0f;
            // With a mix, the sum of two cleaned samples may reach 128 before the limiter; without
            // one it is held to 8.
            if (!mix)
                sample = std::clamp(sample, -kUnprotectedSumLimit, kUnprotectedSumLimit);
            output[2 * i + channel] = sample;
        }
        if (delay > 0) {
            const std::uint64_t next = stage.sideDelayPosition + 1;
            stage.sideDelayPosition = next < delay ? next : next % delay; // a division only to wrap
        }
    }
    zolv::audio::truePeakLimiterProcessBlock(output, frames, stage.limiter, stage.ceiling, stage.release, true,
                                             stage.filters);
    for (std::uint32_t i = 0; i < 2 * frames; ++i)
        output[i] = cleanSample(output[i]);
    return true;
}

MonitorHandover monitorHandoverFrames(const MonitorStage &stage, std::uint64_t oldKey, std::uint64_t newKey,
                                      std::int32_t delayFrames, std::uint32_t flags, const session::GraphMix *mix)
{
    return handoverTest(stage, oldKey, newKey, delayFrames, flags, mix);
}

// Repeats the test instead of relying on an earlier answer, because blocks run in between may have
// changed the stage.
MonitorHandover commitMonitorHandover(MonitorStage &stage, std::uint64_t oldKey, std::uint64_t newKey,
                                      std::int32_t delayFrames, std::uint32_t flags, const session::GraphMix *mix)
{
    const MonitorHandover handover = handoverTest(stage, oldKey, newKey, delayFrames, flags, mix);
    if (handover.possible)
        stage.mixKey = newKey;
    return handover;
}

// The filters are not copied, as each stage designs its own when built.
void transferMonitorStage(MonitorStage &from, MonitorStage &to)
{
    to.limiter = from.limiter;
    to.lookahead = from.lookahead;
    to.resetVector = from.resetVector;
    to.armed = from.armed;
    to.reportedLatency = std::int32_t(from.lookahead / kOversampling) + kLatencyBeyondLookahead;
    to.ceiling = from.ceiling;
    to.release = from.release;
    to.mixKey = from.mixKey;
    to.previousBypass = from.previousBypass;
    to.muted = from.muted;
    if (from.m_capacityFrames == to.m_capacityFrames) {
        // Swapping pointers avoids allocating or copying samples. `from` is left with the other
        // line but its old position, so it no longer holds a consistent delay.
        std::swap(from.m_delayLine, to.m_delayLine);
        to.sideDelayPosition = from.sideDelayPosition;
        to.sideDelayLength = from.sideDelayLength;
    } else {
        to.sideDelayPosition = 0;
        // No valid delay equals -1, so the next processed block clears the line whichever reset
        // path it takes.
        to.sideDelayLength = -1;
    }
}

} // namespace zolv::engine::private_audio
