/*
 * Runs the engine thread: it waits for stop, commands, a timer and device events, turns elapsed
 * counter time into due frames and processes them block by block. A timer wake passes through
 * paceAndRearm, which keeps the pacing grid, then processDueFrames, which lets limitCycleToCapture
 * hold frames back for the microphone, and last accountCycle, which books the timing.
 * evaluateFastMonitorTiming sets the nominal block size that pacing and processing read, so it
 * runs before the first wait and after a command batch. In a direct session device events drive
 * the rendering instead. Leaving the loop, or failing to start, leads into one shutdown sequence.
 */
#include "core/audio/engine/atomic_counters.h"
#include "core/audio/engine/due_frames.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/fixture_hooks.h"
#include "core/audio/engine/paths/route_plan.h"
#include "core/audio/voice/voice_chain.h"
#include "platform/host/timing/audio_thread_setup.h"
#include "platform/host/timing/wait_result.h"

#include <algorithm>
#include <array>
#include <span>
#include <cmath>
#include <limits>

namespace zolv::engine {

using platform::host::HRESULT;

namespace {

constexpr std::uint32_t kChunkFrames = kMaxBlockFrames;
// Late cycles in a row, not in total, after which the fast pairing is given up.
constexpr std::uint32_t kFastMonitorLateLimit = 4;
constexpr std::uint64_t kCycleBudgetUs = 3500;
constexpr double kCaptureSimulationSpeedUp = 1.002; // the lane converter's fastest drift correction
constexpr double kShortfallLimitSeconds = 0.02;
constexpr std::int64_t k100nsPerSecond = 10000000;
// These two fixed indices hold only while the stop and command handles are non-null, because
// EngineWaitSet::add leaves no gap for a missing handle.
constexpr std::size_t kStopIndex = 0;
constexpr std::size_t kCommandIndex = 1;
// Lies beyond the six possible slots, so comparing a woken index with a source that was not added
// can never match.
constexpr std::size_t kNoHandle = 8;

// What the engine thread waits on, in this order: stop, commands, the direct session's capture
// event, the timer, the direct session's monitor and live render events.
struct EngineWaitSet {
    std::array<platform::host::WaitHandle *, 6> handles{};
    std::size_t count = 0;
    std::size_t captureIndex = kNoHandle;
    std::size_t timerIndex = kNoHandle;
    std::size_t monitorIndex = kNoHandle;
    std::size_t liveIndex = kNoHandle;

    // Returns the slot the handle took, which is also its offset from kWaitObject0 in a wait
    // result. A null handle takes no slot and later ones move up: without a capture stream the
    // timer sits at index 2 instead of 3.
    std::size_t add(platform::host::WaitHandle *handle)
    {
        if (!handle)
            return kNoHandle;
        handles[count] = handle;
        return count++;
    }
    std::span<platform::host::WaitHandle *const> span() const { return {handles.data(), count}; }
};

platform::host::WaitHandle *streamEvent(const std::unique_ptr<StreamClient> &stream)
{
    return stream ? stream->event.get() : nullptr;
}

// The direct session's render endpoints must keep signalling: the timer and the capture side keep
// the engine thread awake, so a render endpoint that went away would otherwise go unnoticed. Two
// seconds without an event of an endpoint is device loss, as on the output paths.
struct DirectRenderWatch {
    bool anchored = false;
    std::uint64_t lastMonitorEvent = 0;
    std::uint64_t lastLiveEvent = 0;

    // Returns false, with the failure already stored, once an endpoint has been silent for longer
    // than the limit. At 10 MHz two seconds are 20,000,000 ticks. It has to be called on wakes of
    // other sources too, since a dead endpoint causes none of its own.
    bool stillSignalling(WasapiAudio::Data &data, std::uint64_t wake, bool monitorEvent, bool liveEvent)
    {
        // The first call counts as an event of both endpoints; otherwise the initial zeros would
        // read as a silence as long as the counter's whole value.
        if (!anchored) {
            lastMonitorEvent = lastLiveEvent = wake;
            anchored = true;
        }
        if (monitorEvent)
            lastMonitorEvent = wake;
        if (liveEvent)
            lastLiveEvent = wake;
        const std::uint64_t limit = std::uint64_t(data.qpcFrequency) * kEngineWatchdogMs / 1000;
        // A session without a live stream gets no live events, so its growing silence must not
        // count.
        const bool liveSilent = data.liveStream && wake - lastLiveEvent > limit;
        if (wake - lastMonitorEvent <= limit && !liveSilent)
            return true;
        data.outputFailed.store(1);
        data.hresult.exchange(platform::host::AUDCLNT_E_DEVICE_INVALIDATED);
        return false;
    }
};

// Tests against the maximum before adding, so the sum cannot wrap. A wrapped due time would be a
// small number and look long past.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Must be called right after the failing call, before another one replaces the thread's last
// error. Zero and negative values pass unchanged; a positive system code such as 6 is converted,
// because as an HRESULT a positive number reads as success.
HRESULT waitFailureResult()
{
    const std::uint32_t error = platform::host::lastError();
    const HRESULT raw = HRESULT(error);
    return raw <= 0 ? raw : platform::host::hresultFromSystemError(error);
}

// Multiplies before dividing to keep precision, then truncates: 480 frames at 10 MHz with a 48 kHz
// engine are 100,000 ticks.
std::uint64_t periodTicks(std::uint32_t frames, std::int64_t frequency)
{
    return std::uint64_t(frames) * std::uint64_t(frequency) / kEngineSampleRate;
}

// The engine frames of one ultra-low device period, or 0 when the endpoint's period exceeds 2 ms.
std::uint32_t fastPeriodFrames(const StreamClient &stream)
{
    const std::uint32_t period = stream.ultraLowPeriod;
    const std::uint32_t rate = stream.format ? stream.format->nSamplesPerSec : 0;
    // The 2 ms test in whole numbers, free of rounding: at 48 kHz a period of 96 frames passes
    // (96,000 against 96,000) and 97 does not.
    if (period == 0 || rate == 0 || 2ull * rate < 1000ull * period)
        return 0;
    // Rounds up so that a block is not shorter than the device period: 64 frames at 44.1 kHz are
    // 69.66 frames at 48 kHz and become 70. The floor of kFastMonitorBlockFrames applies
    // afterwards.
    const std::uint64_t frames = (std::uint64_t(period) * kEngineSampleRate + rate - 1) / rate;
    return std::max<std::uint32_t>(std::uint32_t(frames), kFastMonitorBlockFrames);
}

} // namespace

// The pacing grid of the engine thread (locals of run in one record).
struct EnginePacing {
    std::uint64_t period = 0; // counter ticks per nominal block
    std::uint32_t periodFrames = 0;
    // Counter time of the next grid point; it means something only while anchored is set.
    std::uint64_t nextDue = 0;
    bool anchored = false;
    // Of the current tick:
    bool measured = false;
    // The wake came a whole period late or more, so the block's time was over before work began.
    bool missed = false;
    // The due time plus one period: the deadline accountCycle holds the finished cycle against.
    // Valid only when measured is set.
    std::uint64_t endOfPeriod = 0;
};

// Whether the engine thread serves its own endpoints (the direct device session, opened).
static bool directSession(const WasapiAudio::Data &data)
{
    return data.captureStream != nullptr || data.monitorStream != nullptr;
}

// Whether timer wakes keep to the pacing grid (and so are measured).
static bool timerPaced(const WasapiAudio::Data &data)
{
    // With sessionOnly the grid counts only once a graph and both plans are installed; until then
    // the timer still ticks, but no lateness is booked.
    if (data.sessionOnly.load())
        return data.installedGraph && data.currentOutputPlan && data.currentInputPlan;
    if (directSession(data))
        return false;
    return data.installedGraph || data.mode.load() == 0;
}

// The one case in which a negative hresult is not reported again at shutdown: the submitter's
// acknowledgement wait timed out and the owner already latched the word under our own token.
static bool acknowledgementTimeoutOwnedByOwner(const WasapiAudio::Data &data, HRESULT latched)
{
    // All the conditions must hold together; if one fails, run latches the result once more at
    // shutdown. The token comparison ties the latched word to the present owner state, so a latch
    // left under another token does not count as ours.
    if (data.outputFailed.load() || !data.acknowledgementTimedOut.load()
        || latched != platform::host::E_OPERATION_TIMEOUT)
        return false;
    if (!data.ownerWord || !data.ownerState)
        return false;
    const std::uint64_t word = data.ownerWord->load();
    const std::uint32_t state = data.ownerState->state.load();
    return (ownership::flagsOf(word) & ownership::kLatched) != 0 && owner::phaseOf(state) == owner::kPhaseArmed
        && owner::stepOf(state) == owner::kStepQuiet && ownership::tokenOf(word) == owner::tokenOf(state);
}

void WasapiAudio::Data::run()
{
    outputFailed.store(0);
    const HRESULT apartment = platform::host::initThreadApartment();
    bool started = platform::host::succeeded(apartment);
    HRESULT startResult = apartment;
    // A fixture engine never opens a device; otherwise shared mode without sessionOnly is the direct
    // device session, whose endpoints this thread opens and serves itself.
    const FixtureHooks *hooks = fixtureHooks ? acceptedFixtureHooks(*this, FixtureThread::Engine) : nullptr;
    if (started && !hooks && mode.load() == 0 && !sessionOnly.load()) {
        const HRESULT opened = openDirectEndpoints();
        if (platform::host::failed(opened)) {
            started = false;
            startResult = opened;
        }
    }
    // Declared outside the branch because shutdown reverts it whether or not the thread ever
    // joined.
    platform::host::ProAudioRegistration proAudio;
    if (started) {
        voiceChain = std::make_shared<audio::VoiceChain>(std::int32_t(kEngineSampleRate));
        voiceChain->applySettings(mixSettings);
        voiceChain->reset();
        proAudio = services.joinProAudio(); // refused in containers and CI: runs unprioritised
    }
    mmcss.store(proAudio.isJoined() ? 1 : 0);
    qpcFrequency = services.clock().qpcFrequency();
    lastQpc = services.clock().qpc();
    engineRemainder = 0.0;
    // On success startResult still holds the apartment's own result, since opening the endpoints
    // replaces it only on failure.
    if (!started)
        latchEngineFailure(startResult);
    else
        hresult.exchange(startResult);
    // The result and the clock values are stored before running, and running before the event is
    // set, so whoever waits on readyEvent finds them settled. A failed start signals as well, then
    // skips the loop and goes straight to shutdown.
    running.store(started ? 1 : 0);
    if (readyEvent)
        readyEvent->set();

    // Has to come before the pacing is filled in, because it stores the nominalBlockFrames that
    // the first period is computed from.
    FastMonitorTiming fastTiming;
    evaluateFastMonitorTiming(fastTiming);
    EnginePacing pacing;
    pacing.periodFrames = nominalBlockFrames.load();
    pacing.period = periodTicks(pacing.periodFrames, qpcFrequency);

    DirectRenderWatch renderWatch;
    // Built once and not refreshed inside the loop, so each handle in it must stay valid until the
    // loop ends.
    EngineWaitSet waits;
    waits.add(stopEvent);
    waits.add(commandEvent.get());
    waits.captureIndex = waits.add(streamEvent(captureStream));
    waits.timerIndex = waits.add(timer ? &timer->handle() : nullptr);
    waits.monitorIndex = waits.add(streamEvent(monitorStream));
    waits.liveIndex = waits.add(streamEvent(liveStream));
    while (started && running.load()) {
        const std::uint32_t result = services.waitAny(waits.span(), kEngineWatchdogMs);
        if (result == platform::host::kWaitObject0 + kStopIndex)
            break;
        if (result == platform::host::kWaitFailed) {
            latchEngineFailure(waitFailureResult());
            break;
        }
        // No source signalled for the whole watchdog time, not even the timer, which is treated as
        // a lost device.
        if (result == platform::host::kWaitTimeout) {
            latchEngineFailure(platform::host::AUDCLNT_E_DEVICE_INVALIDATED);
            break;
        }
        if (result == platform::host::kWaitObject0 + kCommandIndex) {
            // Commands are timed as a batch against one nominal period and then skip the rest of
            // the loop, so they never enter the cycle statistics.
            const std::int64_t before = services.clock().qpc();
            applyControlCommands();
            const std::int64_t after = services.clock().qpc();
            const std::uint64_t batchTicks = after > before ? std::uint64_t(after - before) : 0;
            countSaturating(commandBatches);
            raiseTo(worstBatchTicks, batchTicks);
            if (batchTicks > pacing.period)
                countSaturating(batchesOverBudget);
            if (hooks && hooks->afterCommands && !hooks->afterCommands(*this, hooks->context))
                break;
            // The batch may have changed the plans, the mode or the settings that the pairing was
            // chosen from.
            evaluateFastMonitorTiming(fastTiming);
            continue;
        }

        // The timer or a device event.
        const std::size_t woken = result - platform::host::kWaitObject0;
        const bool timerWake = woken == waits.timerIndex;
        const std::int64_t wake = services.clock().qpc();
        // Cleared on each wake because only paceAndRearm sets them. A device event between two
        // ticks would otherwise book the last tick's deadline a second time.
        pacing.measured = false;
        pacing.missed = false;
        if (timerWake) {
            // A hook that returns false ends the loop without latching a failure.
            if (hooks && hooks->tick && !hooks->tick(*this, hooks->context))
                break;
            // The timer is rearmed before any processing, so the time a cycle takes does not push
            // the next wake off the grid.
            if (!paceAndRearm(pacing, std::uint64_t(wake))) {
                latchEngineFailure(waitFailureResult());
                break;
            }
        }
        // Served on timer and render wakes as well as on the capture event itself.
        if (captureStream && !serveDirectCapture())
            break;
        std::uint64_t budgetUs = 0;
        const bool directRendering = !currentOutputPlan && mode.load() == 0 && !sessionOnly.load() && monitorStream;
        if (directRendering) {
            // Stays null on a timer or capture wake: nothing is rendered then, but the watch below
            // still runs.
            StreamClient *endpoint = woken == waits.monitorIndex ? monitorStream.get()
                : woken == waits.liveIndex                       ? liveStream.get()
                                                                 : nullptr;
            if (endpoint) {
                endpoint->noteEvent(services.clock());
                if (!serveDirectRender(*endpoint, endpoint == monitorStream.get(), nullptr))
                    break;
            }
            if (!renderWatch.stillSignalling(*this, std::uint64_t(wake), woken == waits.monitorIndex,
                                             woken == waits.liveIndex))
                break;
            // Only a monitor event gets a budget, one device period: 480 frames at 48 kHz give
            // 10,000 µs. A null endpoint leaves the rate at 0, and a live event leaves the budget
            // at 0, which accountCycle takes as no limit.
            const std::uint32_t rate = endpoint && endpoint->format ? endpoint->format->nSamplesPerSec : 0;
            if (endpoint == monitorStream.get() && rate != 0)
                budgetUs = std::uint64_t(endpoint->periodFrames) * 1000000ull / rate;
        } else {
            // Forgets the last events while direct rendering is off, so the time away is not taken
            // for silence when it resumes.
            renderWatch.anchored = false;
        }
        if (!directRendering && timerWake) {
            if (!processDueFrames(std::uint64_t(wake)))
                continue; // a skipped cycle is not a cycle: no timing, no budget, no lateness
            if (currentOutputPlan || sessionOnly.load() || mode.load() == 1) {
                const std::uint32_t nominal = nominalBlockFrames.load();
                // Nominal blocks get the fixed budget, smaller ones their own duration at 48
                // frames a millisecond: 96 frames give 2,000 µs.
                budgetUs = nominal >= kNominalBlockFrames ? kCycleBudgetUs : std::uint64_t(nominal) * 1000 / 48;
            }
        }
        accountCycle(pacing, std::uint64_t(wake), fastTiming, budgetUs);
    }

    // Shutdown.
    for (StreamClient *endpoint : {monitorStream.get(), liveStream.get()})
        if (endpoint)
            endpoint->clearSnapshot();
    // Runs before the final latch and while running and the plans are still untouched.
    if (hooks && hooks->exit)
        hooks->exit(*this, hooks->context);
    const HRESULT latched = hresult.load();
    if (platform::host::failed(latched) && !acknowledgementTimeoutOwnedByOwner(*this, latched))
        latchEngineFailure(latched);
    running.exchange(0);
    sessionRoutingReady.exchange(0);
    if (currentOutputPlan)
        for (const auto &entry : currentOutputPlan->lanes)
            if (entry.path)
                entry.path->startFlag.store(0);
    if (currentInputPlan)
        for (const auto &path : currentInputPlan->paths)
            if (path) {
                // The flag is cleared before the event is set, so a capture thread woken by it
                // already reads 0.
                path->captureWanted.store(0);
                if (path->wakeEvent)
                    path->wakeEvent->set();
            }
    // The device streams are closed while this thread's apartment still exists, as COM interfaces
    // have to be released before it goes.
    closeDirectEndpoints();
    proAudio.revert();
    if (started)
        platform::host::releaseThreadApartment();
    // Comes last, so that a thread waiting for an acknowledgement wakes to find running at 0 and
    // the paths told to stop.
    if (ackEvent)
        ackEvent->set();
}

// Places the wake on the grid, books its lateness and arms the timer for the next grid point.
// Returns false only when there is no timer or it could not be armed.
bool WasapiAudio::Data::paceAndRearm(EnginePacing &pacing, std::uint64_t wake)
{
    const bool paced = timerPaced(*this);
    const std::uint32_t frames = nominalBlockFrames.load();
    // A new block size makes the old grid meaningless, so the next point is counted from this wake
    // and this tick goes unmeasured.
    if (frames != pacing.periodFrames) {
        pacing.periodFrames = frames;
        pacing.period = periodTicks(frames, qpcFrequency);
        pacing.nextDue = 0;
        pacing.anchored = false;
    }
    const std::uint64_t due = paced ? pacing.nextDue : 0;
    // An unpaced tick drops the anchor and the branch below sets it anew, so the timer then simply
    // runs one period after each wake. The first paced tick after that is measured against the
    // point set here.
    pacing.anchored = pacing.anchored && paced;
    pacing.measured = false;
    pacing.missed = false;
    if (pacing.period == 0) {
        pacing.nextDue = due;
    } else if (!pacing.anchored) {
        // The first tick has no due time to be late for; it only fixes where the grid lies.
        pacing.nextDue = saturatingAdd(wake, pacing.period);
        pacing.anchored = true;
    } else {
        // With a period of 100, a due time of 1000 and a wake at 1250, lateness is 250 and 2
        // periods are skipped. The next point is 1250 + 100 - 50 = 1300, back on the old grid
        // rather than a period after the wake. An early wake at 990 keeps to it as well and gives
        // 1100.
        const std::uint64_t lateness = wake > due ? wake - due : 0;
        const std::uint64_t skipped = lateness / pacing.period;
        pacing.nextDue = wake < due ? saturatingAdd(due, pacing.period)
                                    : saturatingAdd(wake, pacing.period - lateness % pacing.period);
        countSaturating(wakeSamples);
        raiseTo(worstWakeLatenessTicks, lateness);
        if (lateness > pacing.period) {
            wakesOverPeriodLate.fetch_add(1);
            lateWakes.fetch_add(1);
        } else if (wake > due) {
            lateWakes.fetch_add(1);
        }
        skippedNominalPeriods.fetch_add(skipped);
        pacing.measured = true;
        pacing.endOfPeriod = saturatingAdd(due, pacing.period);
        // Includes a lateness of exactly one period, which the counter above books only as a late
        // wake.
        pacing.missed = lateness >= pacing.period;
    }

    // Reads the clock again, so the time already spent since the wake shortens the wait. The
    // result is rounded up so the timer does not fire ahead of its point (7 ticks at 3 MHz are
    // 23.3 units and become 24), and a point already past still gets the smallest wait, 1.
    const std::int64_t now = services.clock().qpc();
    const std::uint64_t remaining = pacing.nextDue > std::uint64_t(now) ? pacing.nextDue - std::uint64_t(now) : 0;
    const double due100ns = std::ceil(double(remaining) * double(k100nsPerSecond) / double(qpcFrequency));
    const std::int64_t relative = std::max<std::int64_t>(1, std::int64_t(due100ns));
    return timer && timer->armRelative(relative);
}

// Returns false only when there was no work, which tells run to leave the wake out of its
// accounting. A block that failed still returns true.
bool WasapiAudio::Data::processDueFrames(std::uint64_t wake)
{
    // Moves the time base along while idle; otherwise the first block with work would owe frames
    // for the whole pause.
    if (!blockHasWork()) {
        engineRemainder = 0.0;
        lastQpc = std::int64_t(wake);
        return false;
    }
    // Time since the last wake in frames, plus what was left over: 100,100 ticks at 10 MHz and 48
    // kHz are 480.48 frames.
    double due = engineRemainder
        + double(std::int64_t(wake) - lastQpc) * double(kEngineSampleRate) / double(qpcFrequency);
    lastQpc = std::int64_t(wake);
    // After a long stall the backlog is dropped and not caught up: one nominal block is processed
    // and the miss is counted on the engine and on each output path.
    if (due > double(kMaxDueFrames)) {
        if (currentOutputPlan)
            for (const auto &entry : currentOutputPlan->lanes)
                if (entry.path)
                    entry.path->deadlineMisses.fetch_add(1);
        deadlineMisses.fetch_add(1);
        due = double(nominalBlockFrames.load());
    }
    const std::uint32_t quantum = mode.load() == 1 ? kExclusiveBlockFrames : 1;
    std::uint32_t frames = limitCycleToCapture(wholeDueFrames(due, quantum), quantum);
    // Keeps the fraction and also the frames held back for the capture, so none are lost: of
    // 480.48 due with 400 allowed, 80.48 pass to the next cycle.
    engineRemainder = due - double(frames);
    const std::uint32_t nominal = nominalBlockFrames.load();
    // Blocks below the nominal size are kept small within a longer cycle too. The chunk must not
    // be 0, or the loop below would not end.
    const std::uint32_t chunk = nominal < kNominalBlockFrames ? nominal : kChunkFrames;
    const std::uint32_t cycleFrames = frames;
    while (frames > 0) {
        const std::uint32_t block = std::min(frames, chunk);
        // Tells processBlock where its block lies in the cycle; both values are valid only during
        // the call. A cycle of 250 frames in chunks of 96 runs as 96, 96 and 58, with 0, 96 and
        // 192 before and 154, 58 and 0 after, plus the whole frames of the remainder. The
        // remainder is held at 0 or above because a negative double has no defined conversion to
        // unsigned.
        cycleFramesBeforeBlock = cycleFrames - frames;
        cycleFramesAfterBlock = std::uint64_t(frames - block) + std::uint64_t(std::max(engineRemainder, 0.0));
        const bool processed = processBlock(block);
        cycleFramesBeforeBlock = cycleFramesAfterBlock = 0;
        if (!processed) {
            // Ends the loop in run at its next test, after this cycle has still been accounted
            // for.
            running.store(0);
            return true;
        }
        frames -= block;
    }
    return true;
}

// Measures from the wake to now, so waiting does not count, only the work done since. Completion
// lateness is booked for measured ticks alone, the time budget for any wake that was given one.
void WasapiAudio::Data::accountCycle(const EnginePacing &pacing, std::uint64_t wake, FastMonitorTiming &fastTiming,
                                     std::uint64_t budgetUs)
{
    const std::uint64_t now = std::uint64_t(services.clock().qpc());
    const std::uint64_t elapsed = now > wake ? now - wake : 0;
    const std::uint64_t cycleUs = elapsed * 1000000ull / std::uint64_t(qpcFrequency);
    raiseTo(worstCallbackUs, cycleUs);
    if (pacing.measured) {
        completionSamples.fetch_add(1);
        const std::uint64_t overshoot = now > pacing.endOfPeriod ? now - pacing.endOfPeriod : 0;
        if (overshoot > worstCompletionLatenessTicks.load()) {
            worstCompletionLatenessTicks.store(overshoot);
            completionDeadlineMisses.fetch_add(1);
        } else if (now > pacing.endOfPeriod) {
            completionDeadlineMisses.fetch_add(1);
        }
    }
    if (fastTiming.pairingBlock != 0) {
        if (fastTiming.abandoned) {
            evaluateFastMonitorTiming(fastTiming);
        } else {
            const bool late = (pacing.measured && now > pacing.endOfPeriod) || pacing.missed;
            // One cycle in time sets the count back to 0, so scattered late cycles do not end the
            // pairing.
            fastTiming.lateCount = late ? fastTiming.lateCount + 1 : 0;
            if (fastTiming.lateCount >= kFastMonitorLateLimit) {
                fastTiming.abandoned = 1;
                // Evaluating at once takes the block size back to nominal; paceAndRearm sees the
                // change on the next tick and starts a new grid.
                evaluateFastMonitorTiming(fastTiming);
            }
        }
    }
    if (budgetUs != 0 && cycleUs > budgetUs)
        deadlineMisses.fetch_add(1);
}

// Returns how many of the due frames the microphone capture can feed now, in whole quanta. It
// works on copies and moves neither the ring nor the resampler. With no matching capture the cycle
// is not limited.
std::uint32_t WasapiAudio::Data::limitCycleToCapture(std::uint32_t frames, std::uint32_t quantum)
{
    if (!currentInputPlan || currentInputPlan->captures.empty())
        return frames;
    InputCapture *capture = nullptr;
    InputLane *lane = nullptr;
    for (const auto &candidate : currentInputPlan->captures) {
        for (const auto &candidateLane : candidate->lanes)
            if (candidateLane->sourceKey == microphoneSourceKey) {
                capture = candidate.get();
                lane = candidateLane.get();
                break;
            }
        if (capture)
            break;
    }
    if (!capture || !capture->path)
        return frames;
    InputPath &path = *capture->path;
    // A capture still priming consumes nothing: holding its cycles back would only pile up due
    // frames that the first primed cycle then asks of a queue filled to the target of one cycle.
    if (!capture->wasRunning || !capture->primed || !path.running.load() || !path.captureWanted.load()
        || path.lastResult.load() < 0 || path.resyncMark.load() != capture->seenResyncMark) {
        capture->shortfallDeadline = 0;
        return frames;
    }
    // Ring positions count bytes of 4-byte samples: 3,840 bytes of stereo are 480 frames. Without
    // a known format nothing counts as queued.
    const std::uint32_t channels = path.stream && path.stream->format ? path.stream->format->nChannels : 0;
    std::uint64_t queued =
        channels == 0 ? 0 : (path.captureRing.writePosition.load() - path.captureRing.readPosition.load()) / (channels * 4ull);

    // Plays the resampler through frame by frame, taking input whenever the phase reaches the
    // limit, until the queue runs dry. The step is raised to the fastest correction, so the
    // estimate errs towards needing more input, not less.
    double phase = lane->resampler.phase;
    const double step = lane->resampler.step * kCaptureSimulationSpeedUp;
    std::uint32_t possible = 0;
    for (; possible < frames; ++possible) {
        bool starved = false;
        while (phase >= kSincPhaseLimit) {
            if (queued == 0) {
                starved = true;
                break;
            }
            --queued;
            phase = phaseAfterInput(phase);
        }
        if (starved)
            break;
        phase += step;
    }
    // Rounds down to whole quanta: with a quantum of 128, 300 possible frames become 256.
    const std::uint32_t available = possible - possible % quantum;
    if (available >= frames) {
        capture->shortfallDeadline = 0;
        return frames;
    }
    const std::int64_t now = services.clock().qpc();
    if (now <= 0 || qpcFrequency <= 0) {
        capture->shortfallDeadline = 0;
        return frames;
    }
    // A deadline of 0 means no shortage is under way. The first short cycle sets it, and later
    // ones keep it so that the wait cannot be extended.
    if (capture->shortfallDeadline == 0) {
        // Two device periods, but never less than two engine cycles: a cycle held back hands its
        // frames on to the next one, and a wait over before the next wake (2 ms capture periods on a
        // sound server) would run that bigger cycle dry instead of holding it once more.
        const std::uint32_t rate = path.stream && path.stream->format ? path.stream->format->nSamplesPerSec : 0;
        const double periods = rate == 0 ? kShortfallLimitSeconds
                                         : std::max(2.0 * double(path.stream->periodFrames) / double(rate),
                                                    2.0 * double(nominalBlockFrames.load()) / kEngineSampleRate);
        // Capped at kShortfallLimitSeconds: device and engine blocks of 96 frames at 48 kHz wait 4
        // ms, and 480 frames reach the 20 ms cap.
        const double wait = std::ceil(double(qpcFrequency) * std::min(periods, kShortfallLimitSeconds));
        capture->shortfallDeadline = std::uint64_t(now) + std::max<std::uint64_t>(1, std::uint64_t(wait));
    } else if (std::uint64_t(now) >= capture->shortfallDeadline) {
        // The deadline is left standing, so further short cycles run in full without a new wait
        // until the capture has caught up or stopped qualifying.
        expiredWaits.fetch_add(1);
        return frames;
    }
    requestedFramesDeferred.fetch_add(frames - available);
    bursts.fetch_add(1);
    return available;
}

// Looks for the first microphone capture and monitor output that can run together in short blocks,
// and publishes the result to the plans and to nominalBlockFrames. The record carries the late
// count and the abandonment from one call to the next.
void WasapiAudio::Data::evaluateFastMonitorTiming(FastMonitorTiming &record)
{
    std::uint32_t block = 0;
    bool fixed = false;
    InputCapture *chosenCapture = nullptr;
    const OutputPlanEntry *chosenEntry = nullptr;
    const bool eligible = mode.load() == 0 && installedGraph && voiceChain && !voiceChain->settings().micMuted
        && !voiceChain->settings().emergency && currentInputPlan && currentOutputPlan;
    if (eligible) {
        const session::GraphSpec &spec = graphBlock->spec(*installedGraph);
        for (const auto &capture : currentInputPlan->captures) {
            const InputPath *input = capture->path.get();
            const bool micPrimary = std::any_of(capture->lanes.begin(), capture->lanes.end(), [&](const auto &lane) {
                return lane->primary && lane->sourceKey == microphoneSourceKey;
            });
            if (!micPrimary || !input || !input->ownerState || !input->running.load() || !input->captureWanted.load())
                continue;
            for (const auto &entry : currentOutputPlan->lanes) {
                const OutputPath *output = entry.path;
                if (!entry.isMonitor || !output || !output->ownerState || !output->running.load()
                    || !output->startFlag.load() || !routePlanReaches(spec, microphoneSourceKey, entry.mixKey, 0))
                    continue;
                const bool pairFixed = output->stream && input->stream && output->stream->fixedEnginePeriod
                    && input->stream->fixedEnginePeriod;
                std::uint32_t pairBlock = 0;
                // A short block is offered only when the plan has a single capture with a single
                // lane. The smaller of the two periods wins: 96 and 70 give 70.
                if (currentInputPlan->captures.size() == 1 && capture->lanes.size() == 1 && output->stream
                    && input->stream) {
                    const std::uint32_t outputFrames = fastPeriodFrames(*output->stream);
                    const std::uint32_t inputFrames = fastPeriodFrames(*input->stream);
                    pairBlock = outputFrames && inputFrames ? std::min(outputFrames, inputFrames) : 0;
                }
                // A pair with fixed periods on both sides is accepted without a short block; it
                // then sets only the marks and leaves the block size nominal.
                if (pairBlock == 0 && !pairFixed)
                    continue;
                block = pairBlock;
                fixed = pairFixed;
                chosenCapture = capture.get();
                chosenEntry = &entry;
                break;
            }
            if (chosenEntry)
                break;
        }
    }
    if (block != 0) {
        // The generations tell whether this is still the same pair. An abandoned pair stays
        // abandoned until one side's generation changes, and as the record is untouched while no
        // short block is found, a pause does not revive it. Both owner states were checked for
        // null during the search.
        const std::uint64_t inputGeneration = chosenCapture->path->ownerState->generation;
        const std::uint64_t outputGeneration = chosenEntry->path->ownerState->generation;
        if (inputGeneration == record.inputGeneration && outputGeneration == record.outputGeneration) {
            if (record.abandoned)
                block = 0;
        } else {
            record.inputGeneration = inputGeneration;
            record.outputGeneration = outputGeneration;
            record.lateCount = 0;
            record.abandoned = 0;
        }
    }
    record.pairingBlock = std::int32_t(block);
    if (currentInputPlan)
        for (const auto &capture : currentInputPlan->captures) {
            // Every capture is written, not just the chosen one, so marks from an earlier choice
            // are cleared, and the surplus state along with the fixed mark.
            const bool chosen = capture.get() == chosenCapture;
            capture->pairingBlock = chosen ? block : 0;
            capture->fixedPeriodMark = chosen && fixed;
            if (!capture->fixedPeriodMark) {
                capture->surplusFrames = 0;
                capture->surplusTrimActive = 0;
            }
        }
    if (currentOutputPlan)
        for (const auto &entry : currentOutputPlan->lanes)
            if (entry.path) {
                const bool chosen = &entry == chosenEntry;
                entry.path->pairingBlock.store(chosen ? block : 0);
                entry.path->fixedPeriodMark.store(chosen && fixed ? 1 : 0);
            }
    // Exclusive mode wins over any pairing, and without a pair the nominal size returns.
    nominalBlockFrames.store(mode.load() == 1 ? kExclusiveBlockFrames : block != 0 ? block : kNominalBlockFrames);
    fastMonitorTimingFallback.store(record.abandoned);
}

} // namespace zolv::engine
