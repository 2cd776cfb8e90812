/*
 * Runs the capture thread of an input path, from opening the endpoint to releasing it. start
 * creates the events, launches the thread and waits on readyEvent; the thread makes at most two
 * attempts at a stream, the second in mode 0, and an exclusive stream must also get through
 * priming. Once serving, it drains packets at each stream event and starts or stops the device as
 * captureWanted changes. running, started and lastResult carry the outcome to other threads.
 */
#include "core/audio/engine/paths/input/input_path.h"

#include "platform/host/timing/audio_thread_setup.h"
#include "platform/host/timing/wait_result.h"

#include <algorithm>
#include <span>

namespace zolv::engine {

using namespace platform::host;

namespace {

// The open failures after which an exclusive first attempt is retried in shared mode.
bool sharedRetryHelps(HRESULT result)
{
    // A code outside this list, such as AUDCLNT_E_DEVICE_INVALIDATED for a removed device, gets no
    // second attempt on its own account.
    switch (result) {
    case AUDCLNT_E_UNSUPPORTED_FORMAT:
    case AUDCLNT_E_DEVICE_IN_USE:
    case AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED:
    case AUDCLNT_E_ENDPOINT_CREATE_FAILED:
    case AUDCLNT_E_BUFFER_SIZE_ERROR:
    case AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED:
    case AUDCLNT_E_INVALID_DEVICE_PERIOD:
        return true;
    default:
        return false;
    }
}

// The time-out of the next wait for a stream event: the usual one, and while a started stream's
// device holds its first packet back and says until when (a sound server's source over a sink
// that still sleeps through a block it rendered before), that wait on top: the device is lost only
// once its packet is as late as any other would have to be.
quint32 captureEventTimeoutMs(const StreamClient &stream, bool started)
{
    if (!started || !stream.client)
        return kStreamEventTimeoutMs;
    const std::int64_t wait100ns = stream.client->firstPacketWait100ns();
    if (wait100ns <= 0)
        return kStreamEventTimeoutMs;
    constexpr std::int64_t kUnitsPerMs = kNanosecondsPerMillisecond / kNanosecondsPer100ns;
    // Capped while still 64 bits wide, so the narrowing to quint32 below works on a bounded value.
    const std::int64_t capped = std::min<std::int64_t>(wait100ns, std::int64_t(kFirstPacketWaitLimitMs) * kUnitsPerMs);
    // Rounds up to whole milliseconds, so the wait never ends early: 12,345 units of 100 ns add 2
    // ms, not 1.
    return kStreamEventTimeoutMs + quint32((capped + kUnitsPerMs - 1) / kUnitsPerMs);
}

} // namespace

bool InputPath::start(Services &services, EndpointDevices &devices)
{
    stream->stage = StageCreatePathEvents;
    // Manual reset keeps a stop visible to whichever wait comes next: the cadence check, priming
    // or the serving loop. The wake event resets itself, so one set gives one pass of the loop.
    stopEvent = std::make_unique<Event>(EventReset::Manual);
    readyEvent = std::make_unique<Event>(EventReset::Manual);
    wakeEvent = std::make_unique<Event>(EventReset::Automatic);
    if (!stopEvent->isOpen() || !readyEvent->isOpen() || !wakeEvent->isOpen()) {
        lastResult.store(hresultFromSystemError(lastError()));
        return false;
    }
    // The thread keeps references to services and devices, so both must outlive it. readyEvent is
    // also set when the thread gives up, which is why running is checked after the wait.
    return startDeviceThread(services, captureThread, [this, &services, &devices] { runCaptureThread(services, devices); },
                             *readyEvent, startWait, lastResult)
        && running.load() != 0;
}

void InputPath::runCaptureThread(Services &services, EndpointDevices &devices)
{
    StreamClient &s = *stream;
    s.stage = StageComApartment;
    const HRESULT apartment = initThreadApartment();
    s.stage = StageCreateEnumerator;
    ProAudioRegistration proAudio;
    Event *cancelEvent = cancelSignal ? cancelSignal->event.get() : nullptr;
    const auto cancelled = [this] { return cancelSignal && cancelSignal->isSet(); };
    CadenceMonitor monitor;
    bool cancelledEnd = false;
    bool serving = false;

    // openFailed separates a failed open from a failed start or cadence check, because the retry
    // rules below treat them differently.
    const auto openAttempt = [&](int attemptMode, bool ultraLow, bool &openFailed) -> HRESULT {
        openFailed = true;
        if (const HRESULT hr = s.open(devices, endpointId, true, attemptMode, ultraLow); failed(hr))
            return hr;
        openFailed = false;
        s.stage = StageStartStream;
        if (const HRESULT hr = s.client->start(); failed(hr))
            return hr;
        if (s.ultraLowPeriod != 0)
            if (const HRESULT hr = s.verifyCadence(services, true, stopEvent.get(), cancelEvent); failed(hr))
                return hr;
        proAudio = services.joinProAudio();
        lastResult.store(0);
        running.store(1);
        started.store(1);
        return S_OK;
    };
    // Exclusive streams first prove their cadence while capturing.
    const auto prime = [&]() -> HRESULT {
        const DeviceThreadWaits waits(*stopEvent, wakeEvent.get(), *s.event, cancelEvent, s.periodTimer);
        // When drainPackets returns false, failCapture has already put the cause in lastResult,
        // and the last callback passes that on.
        return primeOnCadence(
            services, s, monitor, waits, true,
            [&] { return drainPackets(*s.captureClient, services.clock()); },
            [&] { return failed(lastResult.load()) ? lastResult.load() : E_FAIL; });
    };

    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool first = attempt == 0;
        // The second attempt first undoes what the first one set up, then looks for a stop or
        // cancel that arrived meanwhile, so no device is opened for a path that is going away.
        if (!first) {
            proAudio.revert();
            started.store(0);
            running.store(0);
            s.stop();
            if (cancelled() || stopEvent->isSignalled()) {
                cancelledEnd = true;
                break;
            }
        }
        bool openFailed = false;
        HRESULT result = openAttempt(first ? mode : 0, first && ultraLowRequested, openFailed);
        bool primingFailed = false;
        if (succeeded(result) && s.exclusive) {
            result = prime();
            primingFailed = failed(result);
        }
        if (cancelledEnd || result == E_OPERATION_CANCELLED) {
            cancelledEnd = true;
            break;
        }
        if (succeeded(result)) {
            serving = true;
            break;
        }
        const bool exclusiveFirst = first && mode == 1 && !cancelled();
        bool retry = false;
        // A failed priming retries a mode 1 path whatever the code. A failed open retries it only
        // for the codes in sharedRetryHelps. After a good open, an ultra-low stream also retries:
        // in mode 0 with an ultra-low period, a failed cadence check leads to a plain mode 0
        // attempt.
        if (first && primingFailed)
            retry = exclusiveFirst;
        else if (first && openFailed)
            retry = exclusiveFirst && sharedRetryHelps(result);
        else if (first)
            retry = s.ultraLowPeriod != 0 || (exclusiveFirst && sharedRetryHelps(result));
        if (!retry) {
            failCapture(result);
            break;
        }
    }
    if (cancelledEnd)
        lastResult.store(E_OPERATION_CANCELLED);

    if (serving) {
        lastResult.store(0);
        running.store(1);
        started.store(1);
        readyEvent->set();
        // Captures from the start until the engine first asks for it, then follows captureWanted.
        bool startLatch = true;
        const DeviceThreadWaits waits(*stopEvent, wakeEvent.get(), *s.event, cancelEvent, s.periodTimer);
        while (running.load()) {
            const bool wanted = captureWanted.load() != 0;
            if (wanted)
                startLatch = false;
            // While the latch holds, the device runs although captureWanted is 0, and storePacket
            // drops its frames; the first request then finds a stream already running.
            if ((wanted || startLatch) && !started.load()) {
                if (const HRESULT hr = s.client->start(); failed(hr)) {
                    failCapture(hr);
                    break;
                }
                started.store(1);
            } else if (!wanted && !startLatch && started.load()) {
                // The stream must be stopped before WASAPI accepts a reset.
                s.client->stop();
                s.client->reset();
                started.store(0);
                // Frames still in the ring date from before the pause, so the mark separates them
                // from what a later start delivers.
                resyncMark.store(captureRing.writePosition.load());
            }
            const quint32 waited = services.waitAny(waits.list(), captureEventTimeoutMs(s, started.load() != 0));
            if (waited == kWaitTimeout) {
                // A stopped device sends no events, so a time-out means a lost device only while
                // the stream is started.
                if (!started.load())
                    continue;
                failCapture(AUDCLNT_E_DEVICE_INVALIDATED);
                break;
            }
            if (waited == kWaitFailed) {
                failCapture(hresultFromSystemError(platform::host::lastError()));
                break;
            }
            // A wake carries no audio; it only makes the loop read captureWanted again.
            if (waits.isWake(waited))
                continue;
            // What remains is a stop or cancel, which ends the loop without recording a fault.
            if (!waits.isStreamEvent(waited))
                break;
            if (!started.load())
                continue;
            s.noteEvent(services.clock());
            if (!drainPackets(*s.captureClient, services.clock()))
                break;
            if (s.exclusive && monitor.check(s, true) < 0) {
                failCapture(AUDCLNT_E_INVALID_DEVICE_PERIOD);
                break;
            }
        }
    }

    // Every way out passes here, and lastResult keeps the cause. The clients go before the COM
    // apartment they were used in, and that is left only if this thread entered it.
    running.store(0);
    started.store(0);
    resyncMark.store(captureRing.writePosition.load());
    s.releaseClients();
    proAudio.revert();
    if (succeeded(apartment))
        releaseThreadApartment();
    // For a path that never served, this is the first set, so start wakes after the clients are
    // released.
    readyEvent->set();
}

} // namespace zolv::engine
