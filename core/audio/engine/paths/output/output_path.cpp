/*
 * Runs one render endpoint of an output plan on a thread of its own. The constructor settles which
 * mode may be tried, start launches the thread, and the thread opens the stream in at most two
 * attempts, sets the lane targets for its period and rate, and then makes one render step per
 * stream event. Exclusive streams are primed before they serve. Flags and results are published
 * before readyEvent releases the waiting start.
 */
#include "core/audio/engine/paths/output/output_path.h"

#include "core/audio/engine/paths/input/input_path.h"
#include "core/audio/engine/paths/output/render_step.h"
#include "core/audio/engine/paths/output/stream_render_device.h"
#include "platform/host/timing/audio_thread_setup.h"
#include "platform/host/timing/wait_result.h"

#include <QtGlobal>

#include <algorithm>

namespace zolv::engine {

using namespace platform::host;

namespace {

constexpr std::uint64_t kBaseTargetHeadroomFrames = 96;
constexpr std::uint64_t kSharedBaseTargetFrames = 240;

} // namespace

void OutputPath::prepareLaneTargets(std::uint32_t periodFrames, std::uint32_t rate, bool exclusive)
{
    // Rounded up, so a fraction of an engine frame never shortens the target. With equal rates, a
    // period of 64 gives 224 frames unpaired and 160 paired; a shared stream lifts both to 240, an
    // exclusive one keeps them.
    const std::uint64_t periodAtEngineRate = (std::uint64_t(periodFrames) * kEngineSampleRate + rate - 1) / rate;
    startTarget = 2 * periodAtEngineRate + kBaseTargetHeadroomFrames;
    pairedStartTarget = periodAtEngineRate + kBaseTargetHeadroomFrames;
    if (!exclusive) {
        startTarget = std::max(startTarget, kSharedBaseTargetFrames);
        pairedStartTarget = std::max(pairedStartTarget, kSharedBaseTargetFrames);
    }
    margin.reset(kEngineSampleRate);
    deviceMargin.reset(rate);
    seenDeviceGaps = 0;
    deviceRefilled = 1;
    deviceMarginFrames.store(0);
    // Comes last because it adds the margin to the start target, and both were only just set.
    refreshBaseTarget();
}

OutputPath::OutputPath(std::uint8_t *muteLatch, std::atomic<std::uint8_t> *heldFlag, const OutputBindingEntry &binding,
                       std::uint32_t requested, bool endpointShared)
    : safetyMuteLatch(muteLatch)
    , outputHeld(heldFlag)
    , requestedMode(requested)
{
    const bool monitorBinding = binding.mainMonitor || binding.additionalMonitor;
    mode = std::int32_t(requested);
    exclusiveFallback = requested == 1 ? 1 : 0;
    // A monitor or an endpoint in shared use runs in mode 0 with no fallback, even when mode 1 was
    // requested.
    if (endpointShared || monitorBinding) {
        mode = 0;
        exclusiveFallback = 0;
    }
    bindingId = binding.endpointId;
    leftChannel = binding.left;
    rightChannel = binding.right;
    // Tests the request and not the resulting mode: a main monitor asked for mode 1 ends up in
    // mode 0 but without an ultra-low attempt.
    ultraLowRequested = requested == 0 && binding.mainMonitor && !endpointShared ? 1 : 0;
    endpointId = decodeEndpointId(binding.endpointId);
    monitorRole = binding.mainMonitor ? 1 : binding.additionalMonitor;
}

OutputPath::~OutputPath()
{
    // Set before the stop, so a fault the thread meets while shutting down already counts as the
    // path's own.
    leftPlan.store(1);
    startFlag.store(0);
    if (stopEvent)
        stopEvent->set();
    // The thread uses the stream and both events, so it must be joined before they are freed. A
    // bare path has no stop event and no thread, and passes straight through.
    if (thread.joinable() && !thread.join())
        qFatal("Output path destroyed on its own render thread");
    if (stream)
        stream->release();
    stopEvent.reset();
    readyEvent.reset();
}

bool OutputPath::start(Services &services, EndpointDevices &devices)
{
    stream->stage = StageCreatePathEvents;
    stopEvent = std::make_unique<Event>(EventReset::Manual);
    readyEvent = std::make_unique<Event>(EventReset::Manual);
    if (!stopEvent->isOpen() || !readyEvent->isOpen()) {
        lastResult.store(hresultFromSystemError(lastError()));
        return false;
    }
    // The thread may have served and ended again by the time the wait returns, so threadEnded is
    // checked as well as running. services and devices are held by reference and must outlive the
    // thread.
    return startDeviceThread(services, thread, [this, &services, &devices] { runRenderThread(services, devices); },
                             *readyEvent, startWait, lastResult)
        && running.load() && !threadEnded.load();
}

void OutputPath::runRenderThread(Services &services, EndpointDevices &devices)
{
    StreamClient &s = *stream;
    s.stage = StageComApartment;
    const HRESULT apartment = initThreadApartment();
    s.stage = StageCreateEnumerator;
    ProAudioRegistration proAudio;
    Event *cancelEvent = cancelSignal ? cancelSignal->event.get() : nullptr;
    StreamRenderDevice device{s};
    CadenceMonitor monitor;
    bool cancelledEnd = false;
    bool serving = false;

    // Opens, prepares and starts one attempt (running once it succeeds).
    const auto openAttempt = [&](int attemptMode, bool ultraLow) -> HRESULT {
        if (const HRESULT hr = s.open(devices, endpointId, false, attemptMode, ultraLow); failed(hr))
            return hr;
        const std::uint32_t channels = s.format->nChannels;
        // The channel count is known only once the stream is open. A pair of 0 and 1 on a mono
        // endpoint fails here, before anything is started.
        if (leftChannel < 0 || rightChannel < 0 || std::uint32_t(leftChannel) >= channels
            || std::uint32_t(rightChannel) >= channels) {
            s.stage = StageValidateFormat;
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        const std::uint32_t rate = s.format->nSamplesPerSec;
        // Set up for each attempt, since the second stream may run at another rate or period than
        // the first.
        initSincResampler(resampler, kEngineSampleRate, rate);
        prepareLaneTargets(s.periodFrames, rate, s.exclusive);
        s.stage = StageStartStream;
        // An exclusive stream gets a full buffer of silence before it starts, so the device has
        // something to play until the first event. Those frames count as transferred like any
        // others.
        if (s.exclusive) {
            std::uint8_t *data = nullptr;
            if (const HRESULT hr = device.getBuffer(s.bufferFrames, data); failed(hr))
                return hr;
            if (const HRESULT hr = device.releaseBuffer(s.bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT); failed(hr))
                return hr;
            s.framesTransferred.fetch_add(s.bufferFrames);
        }
        s.stage = StageStartStream;
        if (const HRESULT hr = s.client->start(); failed(hr))
            return hr;
        if (s.ultraLowPeriod != 0) {
            if (const HRESULT hr = s.verifyCadence(services, false, stopEvent.get(), cancelEvent); failed(hr))
                return hr;
        }
        proAudio = services.joinProAudio();
        lastResult.store(0);
        running.store(1);
        return S_OK;
    };
    // Exclusive streams first prove their cadence while rendering.
    const auto prime = [&]() -> HRESULT {
        const DeviceThreadWaits waits(*stopEvent, nullptr, *s.event, cancelEvent, s.periodTimer);
        // Priming already renders through markedRenderStep, so its steps are counted as begun and
        // ended just like those of the serving loop.
        return primeOnCadence(
            services, s, monitor, waits, false,
            [&] { return markedRenderStep(device); },
            [&] { return failed(lastResult.load()) ? lastResult.load() : E_FAIL; });
    };

    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool first = attempt == 0;
        if (!first) {
            proAudio.revert();
            running.store(0);
            s.stop();
            if (cancelled() || stopEvent->isSignalled()) {
                cancelledEnd = true;
                break;
            }
        }
        HRESULT result = openAttempt(first ? mode : 0, first && ultraLowRequested);
        if (succeeded(result) && s.exclusive) {
            result = prime();
            // openAttempt had set running, and a stream that failed priming must not look alive
            // while a retry is decided.
            if (failed(result))
                running.store(0);
        }
        if (cancelledEnd || result == E_OPERATION_CANCELLED) {
            cancelledEnd = true;
            break;
        }
        if (succeeded(result)) {
            serving = true;
            break;
        }
        // Unlike the capture side, no result code is examined: a path with exclusiveFallback gets
        // its mode 0 attempt after any failure except a cancel. The second attempt never leads to
        // a third.
        const bool retry = first
            && ((s.ultraLowPeriod != 0 && ultraLowRequested) || (exclusiveFallback && !cancelled()));
        if (!retry) {
            fail(result);
            break;
        }
        // Kept apart because a successful second attempt resets lastResult to 0, which would lose
        // the reason for the fallback.
        firstAttemptResult.store(result);
    }
    if (cancelledEnd)
        lastResult.store(E_OPERATION_CANCELLED);

    if (serving) {
        lastResult.store(0);
        running.store(1);
        readyEvent->set();
        const DeviceThreadWaits waits(*stopEvent, nullptr, *s.event, cancelEvent, s.periodTimer);
        while (running.load()) {
            const quint32 waited = services.waitAny(waits.list(), kStreamEventTimeoutMs);
            // This loop never pauses its stream, so missing events are treated as a lost device
            // without further checks.
            if (waited == kWaitTimeout) {
                fail(AUDCLNT_E_DEVICE_INVALIDATED);
                break;
            }
            if (waited == kWaitFailed) {
                fail(hresultFromSystemError(platform::host::lastError()));
                break;
            }
            // A stop or cancel leaves the loop without calling fail, so no fault is published for
            // it.
            if (!waits.isStreamEvent(waited))
                break;
            s.noteEvent(services.clock());
            // A step that returns false means the path has failed already, so nothing more is
            // recorded here.
            if (!markedRenderStep(device))
                break;
            if (s.exclusive && monitor.check(s, false) < 0) {
                fail(AUDCLNT_E_INVALID_DEVICE_PERIOD);
                break;
            }
        }
    }

    // The handover is closed before running drops and the clients go, so none stays pending on a
    // path that can no longer play it.
    closeHandover();
    running.store(0);
    s.releaseClients();
    proAudio.revert();
    // Set after the clients are released and before readyEvent, so a start woken by that event
    // sees that the thread has ended.
    threadEnded.store(1);
    if (succeeded(apartment))
        releaseThreadApartment();
    readyEvent->set();
}

} // namespace zolv::engine
