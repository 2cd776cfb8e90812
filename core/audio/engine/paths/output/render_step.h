#pragma once

#include "core/audio/engine/paths/output/output_path.h"

#include <algorithm>
#include <cstring>

namespace zolv::engine {

// One device sample from x (non-finite as 0, limited to -1..1) in the stream's sample layout:
// 32-bit float, or integers in 2-, 3- or 4-byte containers with `validBits` left-justified.
void writeDeviceSample(std::uint8_t *destination, std::uint32_t containerBytes, std::uint32_t validBits, bool isFloat,
                       float sample);

// Fades the first `frames` frames of an interleaved stereo block from full level to silence along
// a half cosine (no slope at either end) over kAuthorityFadeSeconds at `rate`, or over all of them
// when fewer; later frames become silent.
void fadeToSilence(float *block, std::uint32_t frames, std::uint32_t rate);

// Keeps the stream's stored snapshot in step with two snapshots around a write and fades the edges of
// a supply gap: when fewer frames were produced than requested, the produced ones fade out and the
// next supply fades in (ceil(rate / 500) frames). Returns that fade length (0 when nothing faded).
std::uint32_t applySupplyFades(StreamClient &stream, float *frames, std::uint64_t produced, std::uint64_t requested,
                               bool fade, const PathSnapshot &first, const PathSnapshot &second);

template <typename Restart>
bool OutputPath::handleLaneRestart(Restart &&restart)
{
    const std::uint64_t counter = laneResetCounter.load();
    if (counter == seenCounter.load())
        return true;
    StreamClient &s = *stream;
    // Only a lane that played keeps a pitch to hold through the restart (see laneAllowanceFrames).
    const bool wasPlaying = primed != 0;
    seenCounter.store(counter);
    activeMarker = LaneMarker{};
    s.clearSnapshot();
    if (s.exclusive)
        lane.dropQueued();
    else
        alignLaneStart(counter);
    const bool markerActive = activeMarker.counter != 0;
    const std::uint64_t newest = newestMarkerCounter.load();
    const bool markerExpected = newest >= counter && newest != 0 && !markerActive;
    if (newest != counter || restartNeeded)
        activeMarker = LaneMarker{};
    resetSincResampler(resampler);
    audibleFlag.store(0);
    abandonHandover();
    currentHandover = HandoverRecord{};
    primed = 0;
    lastChunkAudible = 0; // what the device holds now is flushed or silent
    drift.reset();
    laneSettle.disarm();
    allowanceDue = wasPlaying ? 1 : 0;
    supply.ratio.store(1.0, std::memory_order_relaxed);
    fadeInFrames = 0;
    trimFadeOutFrames = 0;
    if (s.exclusive) {
        // Two whole buffers go out silent instead of restarting the device.
        exclusiveSilentBlocks = 2;
        return true;
    }
    if (markerExpected || restartNeeded) {
        // Stale audio may sit in the device buffer: restart the device stream.
        if (const platform::host::HRESULT hr = restart(); platform::host::failed(hr))
            return fail(hr);
        restartNeeded = 0;
        supply.sharedHardResetCount.fetch_add(1);
    } else {
        supply.sharedSilentFlushCount.fetch_add(1);
    }
    confirmedCounter.store(counter);
    return true;
}

template <RenderDevice D>
bool OutputPath::renderStep(D &device)
{
    using namespace platform::host;
    StreamClient &s = *stream;
    takeHandoverRecords();
    const HandoverRecord handover = currentHandover;
    const std::uint64_t primeAtStart = primeCount;
    const bool readyToConfirm = markerDue();
    s.acceptSnapshot(snapshot(), snapshot());

    if (!handleLaneRestart([&device] { return device.hardReset(); }))
        return false;

    std::uint32_t padding = 0;
    if (!s.exclusive) {
        if (const HRESULT hr = device.currentPadding(padding); failed(hr))
            return fail(hr);
        if (padding > s.bufferFrames)
            return fail(AUDCLNT_E_BUFFER_SIZE_ERROR);
    }
    s.paddingBefore.store(padding);
    learnDeviceClock(padding);

    const std::uint32_t rate = s.format ? s.format->nSamplesPerSec : 0;
    const std::uint32_t period = s.periodFrames;
    const bool fillTargetsInUse = !s.exclusive && monitorRole.load() && period != 0 && rate != 0;
    std::uint32_t toWrite = 0;
    std::uint32_t fill = 0;
    if (fillTargetsInUse) {
        const PathSnapshot now = snapshot();
        const bool handoverAudible = audibleFlag.load() && now.valid && audibleCounter.load() == seenCounter.load()
            && startFlag.load();
        const std::uint32_t unlearnt = std::min(computeLaneFillTargets(rate, period, s.bufferFrames, padding,
                                                                       handoverAudible, pairingBlock.load(),
                                                                       fixedPeriodMark.load(), s.wakeSlackFrames),
                                                s.bufferFrames);
        fill = unlearnt + learnFromDeviceGaps(rate, period, s.bufferFrames - unlearnt);
        refreshBaseTarget(); // with the pairing the fill targets took in this step
        const bool waiting = activeMarker.counter != 0 && (!isAuthorized() || (!primed && laneQueueFrames() < laneTarget()));
        // Until the lane's frames may play, the device is kept to two periods of silence: one
        // for the wake and one for a device whose events come further apart than its period (a
        // sound server's requests at its sink's own block), which a single period let run dry.
        std::uint32_t target = fill;
        if (2 * period < fill && (!startFlag.load() || waiting) && !restartNeeded)
            target = 2 * period;
        std::uint64_t limit = baseTarget.load(std::memory_order_relaxed);
        if (fillTargets.active) {
            // The lower limits keep a period of headroom too, and the margin learnt from
            // underruns as baseTarget does: unpaired, the drift law's room (as in startTarget);
            // paired, the low device fill no longer carries a lane that runs short.
            const std::uint64_t periodAtEngineRate = (std::uint64_t(period) * kEngineSampleRate + rate - 1) / rate;
            const std::uint64_t pairing = fillTargets.pairingBlock;
            if (pairing != 0)
                limit = std::min(limit, std::max(pairing, periodAtEngineRate) + periodAtEngineRate
                                            + std::min<std::uint64_t>((pairing + 3) / 4, 24) + margin.frames());
            else if (fillTargets.comfortable)
                limit = std::min(limit, 2 * periodAtEngineRate + 48 + margin.frames());
        }
        fillLimit.store(std::uint32_t(limit));
        toWrite = target > padding ? target - padding : 0;
        // The lane's trend reads the device's draw from what the lane gives it: a fill that moves
        // draws more or less for a while, and that is no skew.
        if (target != trendFillTarget) {
            trendFillTarget = target;
            drift.trend.interrupt();
        }
    } else {
        fillTargets.total = 0;
        fillTargets.active = 0;
        fillTargets.pairingBlock = 0;
        refreshBaseTarget();
        fillLimit.store(0);
        toWrite = s.bufferFrames - padding;
    }

    renderTiming.previousFramesToWrite = renderTiming.framesToWrite;
    renderTiming.framesToWrite = toWrite;
    renderTiming.previousIntervalUs = renderTiming.eventIntervalUs;
    renderTiming.eventIntervalUs = renderTiming.lastEventQpc != 0 && s.lastEventQpc != 0 && s.qpcFrequency > 0
        ? std::uint64_t((s.lastEventQpc - renderTiming.lastEventQpc) * 1000000 / s.qpcFrequency)
        : 0;
    renderTiming.lastEventQpc = s.lastEventQpc;
    // A stall the primed lane came through: the pushes it let pile up are for the settle watch.
    const std::uint64_t deviceGaps = s.discontinuities.load();
    const bool lateEvent = rate != 0 && renderTiming.eventIntervalUs * rate > 2000000ull * period;
    if (primed && (lateEvent || deviceGaps != settleSeenGaps))
        armLaneSettle();
    settleSeenGaps = deviceGaps;

    std::uint8_t *whole = nullptr;
    if (s.exclusive) {
        if (const HRESULT hr = device.getBuffer(s.bufferFrames, whole); failed(hr))
            return fail(hr);
    }
    const std::uint32_t frameBytes = s.format ? s.format->nBlockAlign : 0;
    const auto markerStale = [this] {
        if (activeMarker.counter != laneResetCounter.load() || !startFlag.load() || muted() || cancelled())
            return true;
        if (!ownershipWord)
            return false;
        const std::uint64_t word = ownershipWord->load();
        return ownership::flagsOf(word) != 0 || ownership::tokenOf(word) == ownership::kExhaustedToken
            || ownership::epochOf(word) == ownership::kPoisonedEpoch || ownership::tokenOf(word) != activeMarker.token
            || ownership::epochOf(word) != activeMarker.generation;
    };
    const auto dropStaleMarker = [this] {
        lane.dropQueued();
        resetSincResampler(resampler);
        audibleFlag.store(0);
        abandonHandover();
        activeMarker = LaneMarker{};
    };

    std::uint32_t written = 0;
    bool clean = true;
    bool anySilent = false;
    bool fadedOut = false;
    while (toWrite > 0) {
        const std::uint32_t chunk = adaptiveResampleFrames(std::min<std::uint32_t>(toWrite, kPathScratchFrames),
                                                           std::uint64_t(written) + padding);
        if (chunk == 0) {
            supply.sharedDeferredRefillFrames.fetch_add(toWrite);
            supply.sharedDeferredRefillCount.fetch_add(1);
            break;
        }
        const PathSnapshot before = snapshot();
        std::uint64_t produced = 0;
        if (activeMarker.counter != 0 && markerStale()) {
            dropStaleMarker();
            produced = renderTimeline(chunk, toWrite, startFlag.load(), before);
        } else if (activeMarker.counter != 0) {
            produced = isAuthorized() ? renderTimeline(chunk, toWrite, startFlag.load(), before) : 0;
        } else {
            produced = renderTimeline(chunk, toWrite, startFlag.load(), before);
        }

        std::uint8_t *data = nullptr;
        if (s.exclusive) {
            data = whole + std::size_t(written) * frameBytes;
        } else if (const HRESULT hr = device.getBuffer(chunk, data); failed(hr)) {
            return fail(hr);
        }
        bool silent = !startFlag.load() || muted() || (activeMarker.counter != 0 && produced == 0);
        // Authority lost while the device plays: what the lane still gave fades out once.
        const bool fadeOut = lastChunkAudible && produced > 0 && startFlag.load() && !isAuthorized()
            && laneResetCounter.load() == seenCounter.load();
        if (fadeOut) {
            fadeToSilence(scratch.data(), chunk, rate);
            silent = false;
            fadedOut = true;
        }
        const PathSnapshot writeStart = snapshot();
        std::memset(data, 0, std::size_t(chunk) * frameBytes);
        if (!silent) {
            const std::uint32_t sampleBytes = s.containerBytes;
            for (std::uint32_t i = 0; i < chunk; ++i) {
                std::uint8_t *frame = data + std::size_t(i) * frameBytes;
                writeDeviceSample(frame + std::size_t(leftChannel) * sampleBytes, sampleBytes, s.validBits, s.isFloat,
                                  scratch[2 * i]);
                writeDeviceSample(frame + std::size_t(rightChannel) * sampleBytes, sampleBytes, s.validBits, s.isFloat,
                                  scratch[2 * i + 1]);
            }
            if (!fadeOut)
                silent = !isAuthorized() || laneResetCounter.load() != seenCounter.load();
        }
        lastChunkAudible = !silent && !fadeOut;
        if (silent)
            s.clearSnapshot();
        else
            s.acceptSnapshot(writeStart, snapshot());
        if (activeMarker.counter != 0) {
            if (markerStale()) {
                dropStaleMarker();
                silent = true;
            } else if (produced > 0) {
                activeMarker = LaneMarker{}; // its start has been played
            }
        }
        if (s.exclusive) {
            // Chunks after a fade-out hold zeros: the buffer goes out with the fade in it.
            anySilent = anySilent || (silent && !fadedOut);
        } else {
            if (const HRESULT hr = device.releaseBuffer(chunk, silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0); failed(hr))
                return fail(hr);
            if (!silent)
                restartNeeded = 1;
            s.framesTransferred.fetch_add(chunk);
        }
        clean = clean && produced == chunk && !silent;
        toWrite -= chunk;
        written += chunk;
    }

    if (s.exclusive) {
        const bool silentRelease = anySilent || exclusiveSilentBlocks != 0 || (!isAuthorized() && !fadedOut)
            || laneResetCounter.load() != seenCounter.load();
        if (exclusiveSilentBlocks != 0)
            --exclusiveSilentBlocks;
        if (const HRESULT hr = device.releaseBuffer(s.bufferFrames, silentRelease ? AUDCLNT_BUFFERFLAGS_SILENT : 0);
            failed(hr)) {
            abandonHandover();
            s.clearSnapshot();
            return fail(hr);
        }
        s.framesTransferred.fetch_add(s.bufferFrames);
        if (exclusiveSilentBlocks == 0)
            confirmedCounter.store(seenCounter.load());
    } else {
        std::uint32_t after = 0;
        if (const HRESULT hr = device.currentPadding(after); failed(hr))
            return fail(hr);
        s.paddingAfter.store(after);
        if (fillTargetsInUse && std::uint64_t(padding) + written >= fill)
            deviceRefilled = 1;
        // A device kept full that the lane's frames left below half its buffer lost more than the
        // lane holds (a sink that took a long stretch at once, a stall of the whole process), and
        // a lane fed as fast as the device plays never gives it back: it would play on a period or
        // two ahead and drop out at the next late wake. Its supply starts over, and the next step
        // fills it again as at a start. (Only where half the buffer is two periods or more.)
        if (!fillTargetsInUse && primed && period != 0 && s.bufferFrames >= 4 * period && after < s.bufferFrames / 2) {
            primed = 0;
            audibleFlag.store(0);
            drift.trend.interrupt();
            trimFadeOutFrames = 0;
            supply.rebufferCount.fetch_add(1);
        }
    }

    const std::uint64_t seen = seenCounter.load();
    const bool stepClean = written > 0 && clean && primeCount == primeAtStart && primed && s.fadeRemaining == 0
        && historyFill >= 64 && isAuthorized() && running.load() && !threadEnded.load() && lastResult.load() >= 0
        && !cancelled() && laneResetCounter.load() == seen && confirmedCounter.load() == seen
        && exclusiveSilentBlocks == 0;
    if (fillTargetsInUse) {
        if (stepClean) {
            if (!fillTargets.active)
                fillTargets.total += written;
        } else if (written > 0) {
            fillTargets.total = 0;
            fillTargets.active = 0;
        }
    }
    if (stepClean) {
        audibleCounter.store(seen);
        audibleFlag.store(1);
        if (readyToConfirm && commandApplies(handover)) {
            std::uint64_t expected = handover.id * 8 + 1;
            if (handoverState.compare_exchange_strong(expected, handover.id * 8 + 2) && !commandApplies(handover)) {
                expected = handover.id * 8 + 2;
                handoverState.compare_exchange_strong(expected, handover.id * 8 + 3);
            }
        }
    } else if (!(written == 0 && isAuthorized() && laneResetCounter.load() == seen)) {
        audibleFlag.store(0);
    }

    s.acceptSnapshot(snapshot(), snapshot());
    queuedFrames.store(laneQueueFrames());
    if constexpr (requires(D &d, std::uint64_t &position) { d.clockPositionUs(position); }) {
        std::uint64_t positionUs = 0;
        if (succeeded(device.clockPositionUs(positionUs)))
            s.devicePositionUs.store(positionUs);
    }
    return true;
}

} // namespace zolv::engine
