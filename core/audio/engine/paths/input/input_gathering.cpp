#include "core/audio/engine/comparison/comparison_checks.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/queue_control/drift_controller.h"
#include "core/audio/engine/paths/route_plan.h"
#include "core/audio/engine/rings/crossfade_skip.h"

#include <algorithm>
#include <cmath>

// Input gathering: each block pulls one engine block from every capture ring of the installed input
// plan. Engine thread only; nothing here allocates, locks or calls the system.
namespace zolv::engine {

namespace {

using Data = WasapiAudio::Data;

// What gathering needs of a capture stream's format; false when the path has no usable format.
struct CaptureShape {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t frameBytes = 0; // one converted frame in the capture ring
    std::uint32_t period = 0;
};

bool captureShape(const InputPath &path, CaptureShape &shape)
{
    if (!path.stream || !path.stream->format || path.stream->format->nSamplesPerSec == 0
        || path.stream->format->nChannels == 0)
        return false;
    shape.rate = path.stream->format->nSamplesPerSec;
    shape.channels = path.stream->format->nChannels;
    shape.frameBytes = shape.channels * std::uint32_t(sizeof(float));
    shape.period = path.stream->periodFrames;
    return true;
}

std::uint64_t ceilFrames(double frames)
{
    return std::uint64_t(std::ceil(frames));
}

void silenceLanes(InputCapture &capture, std::uint32_t n)
{
    for (const auto &lane : capture.lanes) {
        std::fill_n(lane->block.begin(), std::size_t(n) * 2, 0.0f);
        lane->peakLeft.store(0.0f);
        lane->peakRight.store(0.0f);
    }
}

void releaseLaneCalibration(Data &data, const InputCapture &capture)
{
    for (const auto &lane : capture.lanes)
        data.releaseCalibrationSource(lane->sourceKey);
}

// A capture restart: unprimed, neutral ratio with the learnt skew forgotten, no fade, every lane's
// conditioning forgotten and the graph and outputs told that the source restarted.
void resetCapture(Data &data, InputCapture &capture, std::uint64_t mark)
{
    restartInputCapture(capture, mark);
    for (const auto &lane : capture.lanes)
        data.resetInputLane(lane->sourceKey, true);
}

// The queue target in device frames for a block of n engine frames, the one place it comes from
// (the trim, the prime, the drift law and the status report all read its result): what the block
// may consume plus a margin (shorter when the capture is paired with a fast monitor), at least a
// packet; plus half a packet, as packets arrive a period at a time and the level a block finds
// lies anywhere within a packet's span around the mean the drift law holds; plus what this
// capture's underruns taught (`learnt`). Paired, the engine's cycle lasts as long as a packet
// and their phase stands nearly still: the level a block finds stays at one end of the span
// until the clocks' drift carries a packet's arrival across the block's wake, and then drops by
// a whole packet at once. There the target holds a whole packet instead of half.
std::uint64_t queueTarget(const CaptureShape &shape, std::uint32_t pairingBlock, std::uint32_t n, std::uint64_t learnt,
                          std::uint64_t &need)
{
    const double rate = shape.rate;
    need = ceilFrames(double(n) * rate / kEngineSampleRate * kInputNeedFactor);
    const bool paired = shape.period != 0 && pairingBlock >= 1 && pairingBlock <= kMaxPairingBlockFrames
        && shape.period <= ceilFrames(rate * kMaxPairingBlockFrames / kEngineSampleRate);
    const std::uint64_t margin = paired
        ? ceilFrames(rate * double(std::min<std::uint32_t>((pairingBlock + 3) / 4, 24)) / kEngineSampleRate)
        : ceilFrames(rate / 500.0);
    const std::uint64_t packetSpan = paired ? std::uint64_t(shape.period) : (std::uint64_t(shape.period) + 1) / 2;
    return std::max<std::uint64_t>(shape.period, need + margin + 2) + packetSpan + learnt;
}

// The capture's packets come a period apart: the last one's age beyond a period is how late the
// next one is. In device frames; 0 when it is not late.
std::uint64_t packetLatenessFrames(const Data &data, const InputCapture &capture, const CaptureShape &shape)
{
    const platform::host::Clock &clock = data.services.clock();
    const std::int64_t last = capture.path->captureTiming.lastPacketQpc.load();
    const std::int64_t now = clock.qpc();
    const std::int64_t frequency = clock.qpcFrequency();
    if (last <= 0 || now <= last || frequency <= 0)
        return 0;
    const double late = double(now - last) / double(frequency) - double(shape.period) / double(shape.rate);
    return late > 0.0 ? ceilFrames(late * shape.rate) : 0;
}

// Once the settle watch after a prime saw the queue stand above its target (what a late packet
// burst leaves behind a re-prime), the excess goes at once, crossfaded over 5 ms and never below
// what the block needs; the skew the drift law took from that excess goes with it. What the engine's
// cycles still owe (`owed`, after a stall of the engine) is watched apart from the queue: no excess,
// and never skipped. Returns the device frames skipped.
std::uint64_t skipSettledExcess(InputCapture &capture, const CaptureShape &shape, std::uint64_t queued,
                                std::uint64_t owed, std::uint64_t target, std::uint64_t need, std::uint32_t n)
{
    const std::uint64_t beyondOwed = queued > owed ? queued - owed : 0;
    const std::uint64_t excess = capture.settle.observe(beyondOwed, target, n);
    const std::uint64_t dropped = beyondOwed > need ? std::min(excess, beyondOwed - need) : 0;
    const auto crossfade = std::uint32_t(ceilFrames(double(shape.rate) * kSettleCrossfadeSeconds));
    if (dropped == 0 || !crossfadeSkip(capture.path->captureRing, dropped, shape.frameBytes, crossfade))
        return 0;
    capture.drift.integral = capture.integralAtPrime;
    capture.drift.trend.interrupt();
    capture.ratio = capture.drift.primedRatio();
    capture.supply.settleSkipCount.fetch_add(1);
    capture.supply.settleSkippedFrames.fetch_add(dropped);
    return dropped;
}

// The capture's newest packet stamp goes to the drift law's clock estimate; once that knows the
// device's skew, the law starts there (and a settle skip keeps it: it was not taken from the excess).
void learnCaptureClock(InputCapture &capture, const CaptureShape &shape)
{
    std::uint64_t position = 0;
    std::uint64_t qpc100ns = 0;
    if (capture.drift.clock.collecting() && capture.path->captureTiming.readStamp(position, qpc100ns))
        capture.drift.clock.noteArrival(double(qpc100ns) * 1e-7, double(position), double(shape.rate));
    if (capture.drift.seedFromClock(shape.rate, DriftController::DeviceSide::Fills, kDriftLimit))
        capture.integralAtPrime = capture.drift.integral;
}

// A served block goes to the drift law's trend watch, the level spread over the time to the next
// packet; once the watch is over, a settle skip goes back to the skew it gave. Without the last
// packet's arrival time the level cannot be spread, and a line through the levels found would
// follow the packets' phase: no watch.
void noteCaptureTrend(const Data &data, InputCapture &capture, const CaptureShape &shape, std::uint64_t queued,
                      std::uint64_t consumed, std::uint32_t n)
{
    const platform::host::Clock &clock = data.services.clock();
    const auto &timing = capture.path->captureTiming;
    const std::int64_t last = timing.lastPacketQpc.load();
    const std::int64_t frequency = clock.qpcFrequency();
    const double packet = double(timing.lastPacketFrames.load());
    if (last <= 0 || frequency <= 0 || packet <= 0.0)
        return;
    const double level = LevelTrend::spreadLevel(double(queued), packet, double(clock.qpc() - last) / double(frequency),
                                                  packet / double(shape.rate));
    if (capture.drift.noteLevel(double(n) / kEngineSampleRate, level, capture.ratio, double(consumed), kDriftLimit))
        capture.integralAtPrime = capture.drift.integral;
}

double elapsedUs(std::int64_t from, std::int64_t to, std::int64_t frequency)
{
    if (frequency <= 0 || from <= 0 || to < from)
        return 0.0;
    return double(to - from) * 1e6 / double(frequency);
}

// The status report's copy of the block that ran short.
void recordShortSupply(const Data &data, InputCapture &capture, std::uint64_t queued, std::uint64_t consumed,
                       std::uint32_t requested, std::uint64_t produced, bool scratchExhausted)
{
    const platform::host::Clock &clock = data.services.clock();
    const std::int64_t now = clock.qpc();
    const std::int64_t frequency = clock.qpcFrequency();
    const std::uint64_t packets = capture.path->captureTiming.packetCount.load();
    InputShortSupply &record = capture.supply.lastShortSupply;
    record.availableNativeFrames.store(queued);
    record.consumedNativeFrames.store(consumed);
    record.requestedEngineFrames.store(requested);
    record.producedEngineFrames.store(produced);
    record.scratchExhausted.store(scratchExhausted);
    record.correctionPpm.store(capture.ratioPpm.load());
    record.packetAgeUs.store(std::uint64_t(elapsedUs(capture.path->captureTiming.lastPacketQpc.load(), now, frequency)));
    const InputPrimingRecord &priming = capture.priming;
    InputSincePrime &since = record.sincePrime;
    since.elapsedUs.store(std::uint64_t(elapsedUs(priming.qpc, now, frequency)));
    since.initialNativeFrames.store(priming.queuedFrames);
    since.initialEngineRequest.store(priming.blockFrames);
    since.initialCapturePackets.store(priming.packetCount);
    since.capturePackets.store(packets >= priming.packetCount ? packets - priming.packetCount : 0);
    since.consumedNativeFrames.store(priming.consumedFrames);
    since.requestedEngineFrames.store(priming.requestedFrames);
    since.producedEngineFrames.store(priming.producedFrames);
}

void publishPeaks(InputLane &lane, std::uint64_t frames)
{
    float left = 0.0f;
    float right = 0.0f;
    for (std::uint64_t i = 0; i < frames; ++i) {
        left = std::max(left, std::fabs(lane.block[2 * i]));
        right = std::max(right, std::fabs(lane.block[2 * i + 1]));
    }
    lane.peakLeft.store(left);
    lane.peakRight.store(right);
}

float channelOf(const float *frame, std::int32_t channel, std::uint32_t channels)
{
    return channel >= 0 && std::uint32_t(channel) < channels ? frame[channel] : 0.0f;
}

void gatherCapture(Data &data, InputCapture &capture, std::uint32_t n)
{
    InputPath &path = *capture.path;
    auto &ring = path.captureRing;
    const std::uint64_t mark = path.resyncMark.load(std::memory_order_acquire);
    const bool running = path.running.load() != 0;

    // 1-3. Follow the path: a stop drops the queue, a moved mark drops what came before it.
    if (mark == capture.seenResyncMark && (running || !capture.wasRunning)) {
        silenceLanes(capture, n);
        if (!running) {
            releaseLaneCalibration(data, capture);
            return;
        }
        capture.wasRunning = 1;
    } else {
        if (!running) {
            ring.dropQueued();
        } else {
            ring.skipTo(mark);
        }
        resetCapture(data, capture, mark);
        capture.wasRunning = running ? 1 : 0;
        silenceLanes(capture, n);
        if (!running) {
            releaseLaneCalibration(data, capture);
            return;
        }
    }

    CaptureShape shape;
    if (!captureShape(path, shape) || capture.lanes.empty())
        return;

    // 4. The queue and its target.
    std::uint64_t queued = ring.queued() / shape.frameBytes;
    std::uint64_t need = 0;
    if (capture.margin.queueRate() != shape.rate)
        capture.margin.reset(shape.rate);
    const std::uint64_t target = queueTarget(shape, capture.pairingBlock, n, capture.margin.frames(), need);
    capture.softwareTargetFrames.store(target);
    learnCaptureClock(capture, shape);

    // What the rest of this cycle and the due frames the engine carries to its next cycles will
    // take beyond the target (device frames): after a stall of the whole process the capture's
    // backlog is what the engine still owes, no excess. Cut, it would leave every later cycle
    // short of it, the capture trimmed again and again until the engine had caught up.
    const std::uint64_t owed = ceilFrames(double(data.cycleFramesAfterBlock) * shape.rate / kEngineSampleRate);

    // 5. A queue grown far beyond its target and what is owed is cut back to the target and fades in again.
    if (queued > kInputTrimFactor * target + owed) {
        const std::uint64_t dropped = queued - target;
        ring.skip(std::size_t(dropped * shape.frameBytes));
        resetCapture(data, capture, capture.seenResyncMark);
        capture.fadeInRemaining = kInputTrimFadeFrames;
        capture.supply.backlogTrimCount.fetch_add(1);
        capture.supply.backlogDroppedFrames.fetch_add(dropped);
        queued -= dropped;
    }

    // 6-7. Priming. A re-prime after an underrun starts from the skew learnt so far. What stands
    // above the target then (a start-up backlog, or what came in while the engine stalled) goes
    // at once: the lanes were silent until now, so the cut is not heard, and the drift law would
    // take seconds to work it off. The queue primes at the first block of a timer cycle and only
    // once it also holds what the rest of that cycle asks (a first cycle after a start or a stall
    // is longer than one block): primed later in a cycle or short of that, the blocks that follow
    // would find it below its target for as long as the drift law takes to fill it, seconds.
    if (!capture.primed && data.cycleFramesBeforeBlock == 0 && queued >= target + owed) {
        if (queued > target + owed + shape.period) {
            const std::uint64_t dropped = queued - target - owed;
            ring.skip(std::size_t(dropped * shape.frameBytes));
            capture.supply.primeSkipCount.fetch_add(1);
            capture.supply.primeSkippedFrames.fetch_add(dropped);
            queued = target + owed;
        }
        capture.primed = 1;
        capture.ratio = capture.drift.primedRatio();
        capture.ratioPpm.store((capture.ratio - 1.0) * 1e6);
        capture.surplusFrames = 0;
        capture.surplusTrimActive = 0;
        for (const auto &lane : capture.lanes)
            lane->resetConditioning();
        capture.priming = InputPrimingRecord{data.services.clock().qpc(), queued, n,
                                             path.captureTiming.packetCount.load(), 0, 0, 0};
        capture.settle.arm(kEngineSampleRate, shape.rate);
        capture.integralAtPrime = capture.drift.integral;
        capture.drift.trend.interrupt();
    }
    if (!capture.primed) {
        releaseLaneCalibration(data, capture);
        capture.supply.primingFrames.fetch_add(n);
        capture.queuedFrames.store(queued);
        return;
    }

    if (capture.settle.armed())
        queued -= skipSettledExcess(capture, shape, queued, owed, target, need, n);

    // What is owed is no surplus to steer away: the cycles that owe it take it.
    const std::uint64_t beyondOwed = queued > owed ? queued - owed : 0;

    // 8a. Latency trimming: 2 s of sustained surplus on a fixed-period capture lowers the target by 1 ms.
    const std::uint64_t millisecond = ceilFrames(double(shape.rate) / 1000.0);
    std::uint64_t usedTarget = target;
    const std::uint64_t surplusNeeded = need + (capture.surplusTrimActive ? millisecond : 2 * millisecond) + 2;
    if (millisecond < target && capture.fixedPeriodMark && beyondOwed >= surplusNeeded) {
        if (!capture.surplusTrimActive) {
            capture.surplusFrames += n;
            if (capture.surplusFrames > kInputSurplusTrimFrames)
                capture.surplusTrimActive = 1;
        }
        if (capture.surplusTrimActive)
            usedTarget = target - millisecond;
    } else {
        capture.surplusFrames = 0;
        capture.surplusTrimActive = 0;
    }

    // 8b. The drift ratio steers the queue back to its target.
    const double error = (double(beyondOwed) - double(usedTarget)) / double(shape.rate);
    const double desired = capture.drift.step(error, double(n) / kEngineSampleRate, kDriftLimit);
    capture.ratio += (desired - capture.ratio) * std::min(double(n) / kInputRatioSettleFrames, 1.0);
    capture.ratioPpm.store((capture.ratio - 1.0) * 1e6);

    // 8c. Lane 0 consumes device frames into `scratch`; the other lanes replay them.
    const std::uint64_t scratchFrames = capture.scratch.size() / shape.channels;
    std::uint64_t consumed = 0;
    bool scratchExhausted = false;
    InputLane &first = *capture.lanes.front();
    const std::uint64_t produced = runSincResampler(
        first.resampler,
        [&](float &left, float &right) {
            if (consumed >= scratchFrames) {
                scratchExhausted = true;
                return false;
            }
            float *frame = capture.scratch.data() + consumed * shape.channels;
            if (!ring.read(reinterpret_cast<std::uint8_t *>(frame), shape.frameBytes))
                return false;
            left = channelOf(frame, first.leftChannel, shape.channels);
            right = channelOf(frame, first.rightChannel, shape.channels);
            ++consumed;
            return true;
        },
        first.block.data(), n, capture.ratio);
    for (std::size_t l = 1; l < capture.lanes.size(); ++l) {
        InputLane &lane = *capture.lanes[l];
        std::uint64_t replayed = 0;
        runSincResampler(
            lane.resampler,
            [&](float &left, float &right) {
                if (replayed >= consumed)
                    return false;
                const float *frame = capture.scratch.data() + replayed * shape.channels;
                left = channelOf(frame, lane.leftChannel, shape.channels);
                right = channelOf(frame, lane.rightChannel, shape.channels);
                ++replayed;
                return true;
            },
            lane.block.data(), n, capture.ratio);
    }

    // 8d-e. DC blocker and the microphone gate.
    const session::MixSettings &settings = data.mixSettings;
    const std::uint64_t microphone = data.microphoneSourceKey.load();
    for (const auto &lane : capture.lanes) {
        lane->dcBlocker.process(lane->block.data(), produced);
        const bool gated = settings.microphoneNoiseGate && (lane->primary || lane->sourceKey == microphone);
        lane->gate.process(lane->block.data(), n, gated, settings.microphoneNoiseGateThresholdDb);
    }

    // 8f-g. Totals since priming; a short block is an underrun and primes again.
    capture.priming.consumedFrames += consumed;
    capture.priming.requestedFrames += n;
    capture.priming.producedFrames += produced;
    if (produced < n) {
        recordShortSupply(data, capture, queued, consumed, n, produced, scratchExhausted);
        releaseLaneCalibration(data, capture);
        capture.supply.underrunFrames.fetch_add(n - produced);
        capture.supply.rebufferCount.fetch_add(1);
        capture.primed = 0;
        capture.settle.disarm();
        const auto shortFrames = ceilFrames(double(n - produced) * shape.rate / kEngineSampleRate);
        capture.margin.raise(std::max(packetLatenessFrames(data, capture, shape), shortFrames));
        capture.drift.trend.interrupt();
    } else {
        capture.margin.noteClean(consumed);
        noteCaptureTrend(data, capture, shape, queued, consumed, n);
    }

    // 8h. The fade-in after a trim.
    if (capture.fadeInRemaining != 0) {
        const std::uint32_t remaining = capture.fadeInRemaining;
        const std::uint64_t faded = std::min<std::uint64_t>(produced, remaining);
        for (const auto &lane : capture.lanes)
            for (std::uint64_t i = 0; i < faded; ++i) {
                const float gain = float(double(i + kInputTrimFadeFrames - remaining) / kInputTrimFadeFrames);
                lane->block[2 * i] *= gain;
                lane->block[2 * i + 1] *= gain;
            }
        capture.fadeInRemaining = remaining - std::uint32_t(faded);
    }

    // 8i-9. Peaks and the queue left behind.
    for (const auto &lane : capture.lanes)
        publishPeaks(*lane, produced);
    capture.queuedFrames.store(ring.queued() / shape.frameBytes);
}

} // namespace

void WasapiAudio::Data::gatherInputs(std::uint32_t frames)
{
    if (!currentInputPlan)
        return;
    const std::uint32_t n = std::min(frames, kMaxBlockFrames);
    for (const auto &capture : currentInputPlan->captures)
        if (capture && capture->path)
            gatherCapture(*this, *capture, n);
}

bool WasapiAudio::Data::releaseCalibrationSource(std::uint64_t sourceKey)
{
    std::uint64_t armed = sourceKey;
    if (sourceKey == 0 || !calibrationArmedKey.compare_exchange_strong(armed, 0))
        return false;
    calibrationSourceKey.store(0);
    calibrationGeneration.fetch_add(1);
    return true;
}

void WasapiAudio::Data::resetInputLane(std::uint64_t sourceKey, bool restarted)
{
    releaseCalibrationSource(sourceKey);
    if (!installedGraph)
        return;
    session::SessionGraph &graph = *installedGraph;
    // A running whole-chain comparison may keep its main lane through the restart when nothing
    // else changed; the graph then tells which mixes it left running for it.
    ComparisonJob *job = runningComparison;
    const bool comparisonEligible = restarted && job && comparison::survivesSourceRestart(*this, *job);
    SourceRestartMixes mixes;
    if (restarted)
        mixes = graphBlock->restartSource(graph, sourceKey, comparisonEligible);
    else
        graphBlock->forgetSource(graph, sourceKey);
    if (!currentOutputPlan)
        return;
    const session::GraphSpec &spec = graphBlock->spec(graph);
    const auto listed = [](const std::array<std::uint64_t, 5> &keys, std::uint64_t key) {
        return key != 0 && std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    bool mainRestarted = false;
    for (const OutputPlanEntry &entry : currentOutputPlan->lanes) {
        if (!entry.path)
            continue;
        const std::uint64_t mixKey = entry.isMonitor && mixSettings.previewLive ? liveMixKey.load() : entry.mixKey;
        if (!listed(mixes.reset, mixKey) && !routePlanReaches(spec, sourceKey, mixKey, 0))
            continue;
        const bool comparisonKeepsLane = comparisonEligible && entry.isMonitor && entry.path == job->outputPath
            && mixKey == job->mixKey && listed(mixes.spared, mixKey);
        if (comparisonKeepsLane)
            continue;
        entry.path->laneResetCounter.fetch_add(1);
        mainRestarted = mainRestarted || entry.isMonitor;
    }
    // The compared mix restarts on the monitor: what was measured so far no longer holds.
    if (mainRestarted && job)
        job->restartMeasurement();
}

} // namespace zolv::engine
