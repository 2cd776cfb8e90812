#include "core/audio/engine/paths/output/render_step.h"
#include "core/audio/engine/rings/crossfade_skip.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::engine {

namespace {

constexpr double kRatioSmoothingFrames = 4800.0;
// The lane queue rises by an engine block when one is pushed and falls by a device period at every
// step; a drift law whose proportional term follows the raw queue modulates the pitch at the rates
// the two beat (sidebands around every tone). That term follows the queue through two one-pole
// stages of half a second each, far below the beat rates and far above the law's own loop
// (0.1 rad/s); the integral averages the raw queue by itself.
constexpr double kQueueSmoothingSeconds = 0.5;
constexpr double kNeedHeadroom = 1.002;
constexpr std::uint64_t kNeedExtraFrames = 2;
constexpr double kTrimFadeSeconds = 0.008;
constexpr std::uint32_t kMaxPairingBlock = 144;

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b)
{
    return b == 0 ? 0 : (a + b - 1) / b;
}

std::uint32_t streamRate(const StreamClient &stream)
{
    return stream.format ? stream.format->nSamplesPerSec : 0;
}

// The lane queue's distance from its target in seconds of engine audio.
double laneError(std::uint64_t queued, std::uint64_t target)
{
    return (double(queued) - double(target)) / kEngineSampleRate;
}

std::uint32_t trimFadeFrames(std::uint32_t rate)
{
    return std::max<std::uint32_t>(1, std::uint32_t(std::ceil(rate * kTrimFadeSeconds)));
}

// Output frames from a resampler restart until the first new input frame reaches its output (it
// lies half the taps behind the newest input): silence until then, which a fade must not count.
std::uint32_t restartDelayFrames(const SincResampler &resampler)
{
    return std::uint32_t(std::ceil(double(kSincTaps / 2) / std::max(resampler.step, 1e-3))) + 1;
}

} // namespace

void fadeToSilence(float *block, std::uint32_t frames, std::uint32_t rate)
{
    const std::uint32_t length =
        std::min(frames, std::max<std::uint32_t>(1, std::uint32_t(std::ceil(rate * kAuthorityFadeSeconds))));
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float gain = i < length ? float(0.5 + 0.5 * std::cos(M_PI * double(i + 1) / double(length))) : 0.0f;
        block[2 * i] *= gain;
        block[2 * i + 1] *= gain;
    }
}

void writeDeviceSample(std::uint8_t *destination, std::uint32_t containerBytes, std::uint32_t validBits, bool isFloat,
                       float sample)
{
    double x = std::isfinite(sample) ? std::clamp(double(sample), -1.0, 1.0) : 0.0;
    if (isFloat) {
        const float value = float(x);
        std::memcpy(destination, &value, sizeof(value));
        return;
    }
    const std::uint32_t n = containerBytes;
    std::int64_t value = 0;
    if ((n == 2 || n == 3) && validBits > 0 && validBits < 8 * n) {
        value = std::llround(x * double((std::int64_t(1) << (validBits - 1)) - 1)) * (std::int64_t(1) << (8 * n - validBits));
    } else if (n == 3) {
        value = std::llround(x * 8388607.0);
    } else if (n == 2) {
        value = std::lround(x * 32767.0);
    } else {
        const std::uint32_t bits = validBits == 0 || validBits > 32 ? 32 : validBits;
        value = std::llround(x * double((std::int64_t(1) << (bits - 1)) - 1)) * (std::int64_t(1) << (32 - bits));
    }
    for (std::uint32_t i = 0; i < n && i < 4; ++i)
        destination[i] = std::uint8_t((std::uint64_t(value) >> (8 * i)) & 0xFF);
}

std::uint32_t applySupplyFades(StreamClient &stream, float *frames, std::uint64_t produced, std::uint64_t requested,
                               bool fade, const PathSnapshot &first, const PathSnapshot &second)
{
    if (!stream.acceptSnapshot(first, second))
        return 0;
    if (requested == 0 || !fade)
        return 0;
    const auto fadeFrames = std::uint32_t(ceilDiv(streamRate(stream), 500));
    for (std::uint64_t i = 0; stream.fadeRemaining > 0 && i < requested; ++i) {
        const float gain = fadeFrames > 1 ? float(fadeFrames - stream.fadeRemaining) / float(fadeFrames - 1) : 0.0f;
        frames[2 * i] *= gain;
        frames[2 * i + 1] *= gain;
        --stream.fadeRemaining;
    }
    if (produced < requested) {
        // A supply gap: the produced frames fade out to 0 and the next supply fades in.
        const std::uint64_t m = std::min<std::uint64_t>(produced, fadeFrames);
        for (std::uint64_t k = 0; k < m; ++k) {
            const float gain = m > 1 ? float(k) / float(m - 1) : 0.0f;
            const std::uint64_t at = produced - 1 - k;
            frames[2 * at] *= gain;
            frames[2 * at + 1] *= gain;
        }
        stream.fadeRemaining = fadeFrames;
    }
    return fadeFrames;
}

void OutputPath::recordShortSupply(std::uint64_t available, std::uint64_t consumed, std::uint64_t requested,
                                   std::uint64_t asked, std::uint64_t produced, std::uint64_t devicePadding)
{
    OutputShortSupply &r = supply.lastShortSupply;
    r.availableEngineFrames.store(available, std::memory_order_relaxed);
    r.consumedEngineFrames.store(consumed, std::memory_order_relaxed);
    r.requestedNativeFrames.store(requested, std::memory_order_relaxed);
    r.packetRemainingNativeFrames.store(asked, std::memory_order_relaxed);
    r.producedNativeFrames.store(produced, std::memory_order_relaxed);
    r.queuedDriverFrames.store(devicePadding, std::memory_order_relaxed);
    r.lastPushEngineFrames.store(lastPushFrames.load(), std::memory_order_relaxed);
    // The event time and the push time come from one clock (the engine's services).
    const std::int64_t pushQpc = lastPushQpc.load();
    const std::int64_t eventQpc = renderTiming.lastEventQpc;
    const std::int64_t frequency = stream ? stream->qpcFrequency : 0;
    r.lastPushAgeUs.store(pushQpc != 0 && eventQpc > pushQpc && frequency > 0
                              ? std::uint64_t((eventQpc - pushQpc) * 1000000 / frequency)
                              : 0,
                          std::memory_order_relaxed);
    r.correctionPpm.store((supply.ratio.load(std::memory_order_relaxed) - 1.0) * 1e6, std::memory_order_relaxed);
    r.nativePacketGapUs.store(renderTiming.eventIntervalUs, std::memory_order_relaxed);
    r.previousNativePacketFrames.store(renderTiming.previousFramesToWrite, std::memory_order_relaxed);
    r.previousNativePacketGapUs.store(renderTiming.previousIntervalUs, std::memory_order_relaxed);
}

std::uint32_t OutputPath::computeLaneFillTargets(std::uint32_t rate, std::uint32_t period, std::uint32_t bufferFrames,
                                                 std::uint32_t padding, bool handoverAudible, std::uint32_t pairing,
                                                 std::uint8_t fixedMark, std::uint32_t wakeSlack)
{
    FillTargets &fill = fillTargets;
    if (!(pairing >= 1 && pairing <= kMaxPairingBlock && rate != 0 && period != 0
          && period <= ceilDiv(std::uint64_t(rate) * kMaxPairingBlock, kEngineSampleRate)))
        pairing = 0;
    if (pairing != fill.pairingBlock || fixedMark != fill.fixedMark) {
        fill.total = 0;
        fill.active = 0;
        fill.pairingBlock = pairing;
        fill.fixedMark = fixedMark;
    }
    const std::uint64_t step5 = ceilDiv(rate, 200);
    std::uint64_t m = step5;
    std::uint64_t l = ceilDiv(rate, 400);
    if (pairing != 0) {
        m = ceilDiv(std::uint64_t(rate) * pairing, kEngineSampleRate);
        l = ceilDiv(std::uint64_t(rate) * std::min<std::uint64_t>(ceilDiv(pairing, 4), 24), kEngineSampleRate);
    }
    // The comfortable fill keeps l beyond a period for the lateness of the device's own event; a
    // stream woken later than that (a sound server's, through the library's thread) keeps its
    // slack beside it, without which a paired sink ran dry at its first late wake.
    const std::uint64_t comfortable = l + std::max<std::uint64_t>(period, m) + wakeSlack;
    const std::uint64_t standard = std::min<std::uint64_t>(period + step5, bufferFrames);
    const std::uint64_t low = std::min(comfortable, standard);
    const std::uint64_t halfLead = ceilDiv(l, 2);
    if (comfortable < standard && handoverAudible) {
        if (!fill.active) {
            if (padding < standard - low + halfLead)
                fill.total = 0;
            if (fill.total >= 2 * std::uint64_t(rate))
                fill.active = 1;
        } else if (padding < halfLead) {
            fill.total = 0;
            fill.active = 0;
        }
    } else {
        fill.total = 0;
        fill.active = 0;
    }
    fill.comfortable = fixedMark && padding >= ceilDiv(rate, 500);
    return std::uint32_t(fill.active ? low : standard);
}

std::uint32_t OutputPath::adaptiveResampleFrames(std::uint32_t frames, std::uint64_t alreadyQueued) const
{
    const std::uint32_t period = stream->periodFrames;
    if (stream->exclusive || !primed || period == 0 || !isAuthorized() || laneResetCounter.load() != seenCounter.load())
        return frames;
    const double ratio = std::max(drift.desired(laneError(laneQueueFrames(), laneTarget()) - laneAllowanceFrames / kEngineSampleRate,
                                                kDriftLimit),
                                  supply.ratio.load(std::memory_order_relaxed));
    const auto count = std::uint32_t(sincOutputFramesFrom(resampler, laneQueueFrames(), frames, ratio));
    if (alreadyQueued < period && count < period - alreadyQueued)
        return frames;
    return count;
}

void OutputPath::noteLaneTrend(std::uint64_t queued, double ratio, std::uint64_t consumed, double seconds)
{
    // The engine pushes a block at a time; the level is spread over the time to its next push
    // (without a push's time, a line through the levels found would follow the pushes' phase).
    const std::int64_t pushQpc = lastPushQpc.load();
    const std::int64_t eventQpc = renderTiming.lastEventQpc;
    const std::int64_t frequency = stream ? stream->qpcFrequency : 0;
    const double pushFrames = double(lastPushFrames.load());
    if (pushQpc <= 0 || eventQpc <= 0 || frequency <= 0 || pushFrames <= 0.0)
        return;
    const double level = LevelTrend::spreadLevel(double(queued), pushFrames, double(eventQpc - pushQpc) / double(frequency),
                                                  pushFrames / kEngineSampleRate);
    drift.noteLevel(seconds, level, ratio, double(consumed), kDriftLimit);
}

void OutputPath::learnFromUnderrun(std::uint64_t shortFrames)
{
    // The engine pushes a block at a time: the last push's age beyond that block's length is how
    // late the next push is (both times come from the engine's one clock).
    const std::int64_t pushQpc = lastPushQpc.load();
    const std::int64_t eventQpc = renderTiming.lastEventQpc;
    const std::int64_t frequency = stream ? stream->qpcFrequency : 0;
    std::uint64_t lateFrames = 0;
    if (pushQpc != 0 && eventQpc > pushQpc && frequency > 0) {
        const double late = double(eventQpc - pushQpc) / double(frequency) - double(lastPushFrames.load()) / kEngineSampleRate;
        lateFrames = late > 0.0 ? std::uint64_t(std::ceil(late * kEngineSampleRate)) : 0;
    }
    // A stall that held this render event back as well drained the device, not the lane: the
    // refill the device then asks for is what the lane lacks, and the device's margin learns that
    // stall (learnFromDeviceGaps). The lane learns only what the engine was later than the event.
    const std::uint32_t rate = stream ? streamRate(*stream) : 0;
    const std::uint32_t period = stream ? stream->periodFrames : 0;
    const double eventLate = rate != 0 && renderTiming.eventIntervalUs != 0
        ? double(renderTiming.eventIntervalUs) * 1e-6 - double(period) / double(rate)
        : 0.0;
    const std::uint64_t eventLateFrames = eventLate > 0.0 ? std::uint64_t(eventLate * kEngineSampleRate) : 0;
    const std::uint64_t lacked = std::max(lateFrames, shortFrames);
    if (margin.queueRate() == 0)
        margin.reset(kEngineSampleRate);
    margin.raise(lacked > eventLateFrames ? lacked - eventLateFrames : 0);
    refreshBaseTarget();
}

void OutputPath::learnDeviceClock(std::uint32_t padding)
{
    const StreamClient &s = *stream;
    const std::uint32_t rate = streamRate(s);
    if (s.lastEventQpc <= 0 || s.qpcFrequency <= 0 || rate == 0)
        return;
    // A device that knows its rate over its stream's life starts the law there at once after every
    // reset (a lane restart flushes the device and clears its positions for a second or more).
    if (drift.seedFromRate(s.playedFramesPerSecond.load(), rate, DriftController::DeviceSide::Drains, kDriftLimit)) {
        noteSeeded();
        return;
    }
    // A position that does not yet advance at the device's rate (a sound server's line through its
    // first readings runs at about half the sink's skew) gives no stamp: the estimate starts over
    // once it does.
    if (s.positionSettling.load()) {
        drift.clock.waitForSettledPositions(double(s.lastEventQpc) / double(s.qpcFrequency));
        return;
    }
    const std::uint64_t given = s.framesTransferred.load();
    if (drift.clock.collecting() && given >= padding)
        drift.clock.note(double(s.lastEventQpc) / double(s.qpcFrequency), double(given - padding));
    if (drift.seedFromClock(rate, DriftController::DeviceSide::Drains, kDriftLimit))
        noteSeeded();
}

void OutputPath::noteSeeded()
{
    // A settle under way restores the integral it found at the prime: the seed is what it now finds.
    if (laneSettle.armed())
        integralAtSettle = drift.integral;
}

std::uint32_t OutputPath::learnFromDeviceGaps(std::uint32_t rate, std::uint32_t period, std::uint32_t room)
{
    const StreamClient &s = *stream;
    const std::uint64_t gaps = s.discontinuities.load();
    if (deviceMargin.queueRate() != rate) {
        deviceMargin.reset(rate);
        deviceHold = DeviceHold{};
    }
    // The device's wait at this event: the time since the last one (this thread held up), or a
    // period and what its server's requests came late by meanwhile (the server held up: its sink
    // read on while nothing sent got through), whichever is longer. The device reports the gap
    // that wait caused an event or two later, after a round trip to its server: the longest wait
    // of the last moments is the one it stands for.
    const std::int64_t frequency = s.qpcFrequency;
    const std::uint32_t requestDelay = s.requestDelayFrames.load();
    std::uint64_t waitFrames = requestDelay != 0 ? std::uint64_t(period) + requestDelay : 0;
    if (renderTiming.lastEventQpc != 0 && s.lastEventQpc > renderTiming.lastEventQpc && frequency > 0) {
        const double interval = double(s.lastEventQpc - renderTiming.lastEventQpc) / double(frequency);
        waitFrames = std::max(waitFrames, std::uint64_t(std::ceil(interval * rate)));
    }
    // Only while the path plays: a wait before its first frames (a start, a restart) ran nothing dry.
    const bool holdStale = frequency <= 0 || s.lastEventQpc - deviceHold.qpc > std::int64_t(kDeviceHoldWindowSeconds * double(frequency));
    if (!primed)
        deviceHold = DeviceHold{0, s.lastEventQpc};
    else if (waitFrames >= deviceHold.frames || holdStale)
        deviceHold = DeviceHold{waitFrames, s.lastEventQpc};
    if (gaps != seenDeviceGaps) {
        // A gap before the path was primed is the device starting ahead of the first frames.
        if (primed && deviceRefilled) {
            // The device played through the wait on what the last write left it (paddingAfter):
            // what the wait took beyond that is what the fill was short by, and a period more
            // keeps the same wait from running it dry again to the frame.
            const std::uint64_t left = s.paddingAfter.load();
            const std::uint64_t lackedFrames = deviceHold.frames > left ? deviceHold.frames - left : 0;
            deviceMargin.raise(std::uint64_t(period) + lackedFrames);
            deviceRefilled = 0;
            deviceHold = DeviceHold{0, s.lastEventQpc}; // that wait has taught what it had to
        }
        seenDeviceGaps = gaps;
    } else if (primed) {
        deviceMargin.noteClean(period);
    }
    // What the buffer cannot hold would only lengthen the way down after clean minutes.
    deviceMargin.limit(room);
    deviceMarginFrames.store(std::uint32_t(deviceMargin.frames()), std::memory_order_relaxed);
    return std::uint32_t(deviceMargin.frames());
}

void OutputPath::armLaneSettle()
{
    if (!laneSettle.armed())
        integralAtSettle = drift.integral;
    laneAllowanceFrames = 0.0;
    // A prime keeps the engine's last push on top of the need, which the drift law works off
    // without a pitch worth the name: that much is no excess.
    laneSettle.arm(stream ? streamRate(*stream) : kEngineSampleRate, kEngineSampleRate, lastPushFrames.load());
}

std::uint64_t OutputPath::skipSettledExcess(std::uint64_t queued, std::uint64_t target, std::uint64_t need,
                                            std::uint32_t frames)
{
    // What stands above the target after a stall (the engine's catch-up pushes landing behind a
    // re-prime, the pushes a late render event let pile up) the drift law would work off at its
    // limit for seconds, the pitch off by that much all the while.
    const std::uint64_t excess = laneSettle.observe(queued, target, frames);
    const std::uint64_t dropped = queued > need ? std::min(excess, queued - need) : 0;
    const auto crossfade = std::uint32_t(std::ceil(kEngineSampleRate * kSettleCrossfadeSeconds));
    if (dropped == 0 || !crossfadeSkip(lane, dropped, std::uint32_t(kLaneFrameBytes), crossfade)) {
        // After a lane restart, what stays (an excess within the slack, a deficit up to it) the law
        // lets go slowly: a source that came or went plays on at its pitch.
        if (!laneSettle.armed() && allowanceDue) {
            const double slack = QueueSettle::kSlackSeconds * kEngineSampleRate;
            laneAllowanceFrames = std::max(laneSettle.meanExcessFrames(), -slack);
            allowanceDue = 0;
        }
        return 0;
    }
    drift.integral = integralAtSettle;
    drift.trend.interrupt();
    supply.ratio.store(drift.primedRatio(), std::memory_order_relaxed);
    smoothedQueueFrames.fill(double(queued - dropped));
    supply.settleSkipCount.fetch_add(1);
    supply.settleSkippedFrames.fetch_add(dropped);
    // A catch-up still under way when the watch began left part of it out of the mean: one more
    // watch from here.
    armLaneSettle();
    return dropped;
}

std::uint64_t OutputPath::renderTimeline(std::uint32_t frames, std::uint32_t requested, bool started,
                                         const PathSnapshot &snapshotBefore)
{
    StreamClient &s = *stream;
    const std::uint32_t rate = streamRate(s);
    const std::uint64_t target = laneTarget();
    stream->acceptSnapshot(snapshotBefore, snapshot());
    const bool primedAtStart = primed != 0;
    std::uint64_t produced = 0;
    const auto restartSupply = [this] {
        resetSincResampler(resampler);
        readAtPrime = lane.readPosition.load();
        historyFill = 0;
        ++primeCount;
        audibleFlag.store(0);
    };
    if (!started) {
        s.clearSnapshot();
        lane.dropQueued();
        drift.reset();
        laneSettle.disarm();
        restartSupply();
        abandonHandover();
        primed = 0;
        fadeInFrames = 0;
        trimFadeOutFrames = 0;
    } else {
        std::uint64_t queued = laneQueueFrames();
        const std::uint64_t need = std::max<std::uint64_t>(
            std::uint64_t(std::ceil(double(requested) * kEngineSampleRate / std::max<std::uint32_t>(rate, 1) * kNeedHeadroom))
                + kNeedExtraFrames,
            target);
        const auto trimAllowed = [this] {
            const std::uint64_t counter = laneResetCounter.load();
            return isAuthorized() && !cancelled() && counter == seenCounter.load() && counter == confirmedCounter.load();
        };
        // Cuts the lane back to the need (when it still may) and fades in again from silence.
        const auto trimBacklog = [&] {
            const std::uint64_t backlog = laneQueueFrames();
            if (trimAllowed() && backlog > need) {
                const std::uint64_t dropped = backlog - need;
                lane.readPosition.store(lane.readPosition.load() + dropped * kLaneFrameBytes);
                supply.backlogTrimCount.fetch_add(1);
                supply.backlogDroppedFrames.fetch_add(dropped);
            }
            s.clearSnapshot();
            restartSupply();
            abandonHandover();
            primed = 0;
            drift.reset();
            laneSettle.disarm();
            supply.ratio.store(1.0, std::memory_order_relaxed);
            fadeInFrames = std::int32_t(trimFadeFrames(rate) + restartDelayFrames(resampler));
            return laneQueueFrames();
        };
        if (trimFadeOutFrames == 0 && trimAllowed() && 4 * need < queued) {
            // Nothing audible yet: the cut is silent. Audible: the lane fades out first and the cut
            // follows at the end of the fade.
            if (primed)
                trimFadeOutFrames = std::int32_t(trimFadeFrames(rate));
            else
                queued = trimBacklog();
        }
        if (!primed) {
            supply.primingRequiredFrames.store(need);
            supply.maxPrimingRequiredFrames.store(std::max(supply.maxPrimingRequiredFrames.load(), need));
            if (queued >= need) {
                // A start-up backlog (or the pushes of a stalled engine catching up) beyond the need
                // and one push goes before anything of it is heard: the drift law would take seconds
                // to work it off.
                const std::uint64_t kept = need + lastPushFrames.load();
                if (trimAllowed() && queued > kept) {
                    const std::uint64_t dropped = queued - kept;
                    lane.readPosition.store(lane.readPosition.load() + dropped * kLaneFrameBytes);
                    supply.primeSkipCount.fetch_add(1);
                    supply.primeSkippedFrames.fetch_add(dropped);
                    queued = kept;
                }
                // A re-prime after an underrun starts from the skew learnt so far.
                primed = 1;
                drift.trend.interrupt();
                restartSupply();
                supply.ratio.store(drift.primedRatio(), std::memory_order_relaxed);
                smoothedQueueFrames.fill(double(queued));
                armLaneSettle();
            }
        }
        if (primed && laneSettle.armed() && trimFadeOutFrames == 0 && trimAllowed())
            queued -= skipSettledExcess(queued, target, need, frames);
        if (primed) {
            const double seconds = double(frames) / std::max<std::uint32_t>(rate, 1);
            const double smoothing = 1.0 - std::exp(-seconds / kQueueSmoothingSeconds);
            smoothedQueueFrames[0] += smoothing * (double(queued) - smoothedQueueFrames[0]);
            smoothedQueueFrames[1] += smoothing * (smoothedQueueFrames[0] - smoothedQueueFrames[1]);
            laneAllowanceFrames *= std::exp(-seconds / kLaneAllowanceSeconds);
            const double smoothedError = (smoothedQueueFrames[1] - double(target) - laneAllowanceFrames) / kEngineSampleRate;
            const double error = laneError(queued, target) - laneAllowanceFrames / kEngineSampleRate;
            const double desired = drift.step(smoothedError, error, seconds, kDriftLimit);
            double ratio = supply.ratio.load(std::memory_order_relaxed);
            ratio += (desired - ratio) * std::min(double(frames) / kRatioSmoothingFrames, 1.0);
            supply.ratio.store(ratio, std::memory_order_relaxed);
            std::uint64_t consumed = 0;
            produced = runSincResampler(
                resampler,
                [this, &consumed](float &left, float &right) {
                    float frame[2];
                    if (!lane.read(reinterpret_cast<std::uint8_t *>(frame), kLaneFrameBytes))
                        return false;
                    left = frame[0];
                    right = frame[1];
                    ++consumed;
                    return true;
                },
                scratch.data(), frames, ratio);
            historyFill = std::min(kHistoryFrames, historyFill + consumed);
            if (produced < frames) {
                recordShortSupply(queued, consumed, requested, frames, produced, s.paddingBefore.load());
                audibleFlag.store(0);
                drift.trend.interrupt();
                laneSettle.disarm();
                primed = 0;
                supply.rebufferCount.fetch_add(1);
                trimFadeOutFrames = 0; // the supply ran dry: no backlog left to cut
                learnFromUnderrun(ceilDiv(std::uint64_t(frames - produced) * kEngineSampleRate, std::max<std::uint32_t>(rate, 1)));
            } else {
                noteLaneTrend(queued, ratio, consumed, seconds);
                if (primedAtStart && margin.noteClean(consumed))
                    refreshBaseTarget();
            }
        }
        if (fadeInFrames > 0) {
            const float length = float(trimFadeFrames(rate));
            for (std::uint64_t i = 0; i < produced && fadeInFrames > 0; ++i, --fadeInFrames) {
                const float gain = std::max(0.0f, 1.0f - float(fadeInFrames) / length);
                scratch[2 * i] *= gain;
                scratch[2 * i + 1] *= gain;
            }
        }
        if (trimFadeOutFrames > 0) {
            const float length = float(trimFadeFrames(rate));
            std::uint64_t i = 0;
            for (; i < produced && trimFadeOutFrames > 0; ++i) {
                const float gain = float(--trimFadeOutFrames) / length;
                scratch[2 * i] *= gain;
                scratch[2 * i + 1] *= gain;
            }
            if (trimFadeOutFrames == 0) {
                std::fill(scratch.begin() + std::ptrdiff_t(2 * i), scratch.begin() + std::ptrdiff_t(2 * produced), 0.0f);
                trimBacklog();
            }
        }
    }
    std::fill(scratch.begin() + std::ptrdiff_t(2 * produced), scratch.begin() + std::ptrdiff_t(2 * frames), 0.0f);
    const std::uint64_t silent = frames - produced;
    if (silent != 0) {
        s.silentFrames.fetch_add(silent);
        (!started ? supply.unattachedSilentFrames
                  : (primedAtStart ? supply.starvedFrames : supply.primingSilentFrames))
            .fetch_add(silent);
    }
    applySupplyFades(s, scratch.data(), produced, frames, started && primedAtStart, snapshotBefore, snapshot());
    return produced;
}

} // namespace zolv::engine
