/*
 * Opens an audio endpoint for capture or render, in exclusive or shared mode, and measures whether
 * the device keeps its timing. open() runs the setup in the order the audio API demands: activate,
 * choose a format, initialize, attach the event, then fetch the capture or render service and the
 * clock. verifyCadence() checks an ultra-low period with discarded or silent data, while
 * noteEvent() gathers counters that CadenceMonitor later compares with a baseline. The stage field
 * and the stored results record how far setup got, and stop() returns the object to its unopened
 * state.
 */
#include "core/audio/engine/paths/device_stream/stream_client.h"

#include "platform/host/timing/wait_result.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace zolv::engine {

using namespace platform::host;

namespace {

// Indexed directly by the stage number, so the order must follow the stage values: entry 0 is
// "not-started" and entry 23 is "capture-startup-cadence". A stage inserted in the middle needs
// its name at the same place here.
constexpr std::array<const char *, 24> kStageNames = {
    "not-started",
    "create-path-events",
    "wait-ready",
    "get-device",
    "activate-client",
    "get-mix-format",
    "get-device-period",
    "validate-device-period",
    "validate-format",
    "create-event",
    "exclusive-initialize",
    "shared-query",
    "shared-modern-initialize",
    "shared-reactivate",
    "shared-legacy-initialize",
    "set-event",
    "get-buffer-size",
    "get-render-buffer",
    "release-render-buffer",
    "get-service",
    "start-stream",
    "com-apartment",
    "create-enumerator",
    "capture-startup-cadence",
};

} // namespace

const char *streamStageName(std::uint32_t stage)
{
    return stage < kStageNames.size() ? kStageNames[stage] : "unknown";
}

StreamClient::StreamClient() = default;

StreamClient::~StreamClient()
{
    release();
}

void StreamClient::release()
{
    stop();
}

// Takes down the API objects but leaves format and event in place; stop() disposes of those
// afterwards. The stream is stopped before its services are released, and the client itself goes
// last.
void StreamClient::releaseClients()
{
    if (client) {
        client->stop();
        client->reset();
    }
    // Both are plain pointers obtained from the client, so they are cleared before the client
    // goes.
    periodTimer = nullptr;
    connectionWait = nullptr;
    wakeSlackFrames = 0;
    captureClient.reset();
    renderClient.reset();
    clock.reset();
    client.reset();
}

void StreamClient::stop()
{
    // The clients go before the event they signal.
    releaseClients();
    // The format lives in COM task memory, whether it came from the mix format or from the
    // exclusive probe. Clearing the pointer lets stop() run again, as it does from the destructor,
    // without a second free.
    coTaskMemFree(format);
    format = nullptr;
    event.reset();
    clearSnapshot();
    bufferFrames = periodFrames = 0;
    clockFrequency = 0;
    fixedEnginePeriod = false;
    ultraLowPeriod = defaultPeriod = fundamentalPeriod = minPeriod = maxPeriod = 0;
    requestedPeriod = currentEnginePeriod = 0;
    stage = StageNotStarted;
    // E_NOTIMPL stands for a call that has not been made, which keeps it apart from a call that
    // returned S_OK.
    for (auto *result : {&queryResult, &initializeResult, &legacyInitializeResult, &currentPeriodResult, &latencyResult})
        result->store(E_NOTIMPL);
    for (auto *counter : {&framesTransferred, &devicePositionUs, &silentFrames, &discontinuities, &eventCount,
                          &eventIntervalTotalUs, &eventIntervalMaxUs})
        counter->store(0);
    paddingBefore = 0;
    paddingAfter = 0;
    positionSettling = false;
    playedFramesPerSecond = 0.0;
    qpcFrequency = lastEventQpc = 0;
    cadencePrimed = false;
    averageEventIntervalUs = 0.0;
    clockRateRatio = 0.0;
    streamLatency = defaultDevicePeriod = minimumDevicePeriod = 0;
    runningLatency.store(0);
    modernShared = isFloat = exclusive = false;
    containerBytes = validBits = 0;
}

void StreamClient::clearSnapshot()
{
    storedSnapshot = PathSnapshot{};
    fadeRemaining = 0;
}

bool sameStreamConfiguration(const PathSnapshot &a, const PathSnapshot &b)
{
    // Equality alone is not enough: two cleared snapshots are equal, but they describe no stream.
    return a.valid && b.valid && a == b;
}

// Takes two snapshots of the path and keeps the first when both are valid and equal. A mismatch
// drops the stored one and ends a fade in progress, so the next accepted snapshot counts as new.
bool StreamClient::acceptSnapshot(const PathSnapshot &first, const PathSnapshot &second)
{
    if (!sameStreamConfiguration(first, second)) {
        clearSnapshot();
        return false;
    }
    // Only a changed configuration resets the fade; accepting the same one again lets the
    // remaining fade frames run on.
    if (!(storedSnapshot == first))
        clearSnapshot();
    storedSnapshot = first;
    return true;
}

namespace {

constexpr std::int64_t kStreamUnits100nsPerSecond = 10000000;
constexpr std::int64_t kExclusivePeriod100ns = 30000; // 3 ms
constexpr std::uint32_t kMaxStreamBufferFrames = 32768;
constexpr qint64 kCadenceBudgetNs = 80 * kNanosecondsPerMillisecond;
// A capture device that holds its first packet back and says so (a sound server's source over a
// sleeping sink) has its budget counted from when that packet is due, when it is due within this
// long; a later one would hold the start past the engine's confirmation.
constexpr qint64 kCadenceFirstPacketWaitLimitNs = 500 * kNanosecondsPerMillisecond;
constexpr qint64 kCadenceMinimumNs = 20 * kNanosecondsPerMillisecond;
constexpr std::uint64_t kCadenceMinimumEvents = 16;
constexpr double kCadenceIntervalLimit = 1.35;

std::uint32_t ceilDivFrames(std::uint64_t a, std::uint64_t b)
{
    // Adding b - 1 rounds up: 44100 x 30000 over 10000000 is 132.3 and yields 133. A zero divisor
    // yields 0 instead of a division fault.
    return b == 0 ? 0 : std::uint32_t((a + b - 1) / b);
}

// The largest exclusive buffer that keeps a 3 ms period: ceil(rate x 3 / 1000) + 1 frames.
std::uint32_t exclusiveBufferLimit(std::uint32_t rate)
{
    // 48000 Hz gives 144 + 1 = 145 frames, and 44100 Hz gives 133 + 1 = 134.
    return ceilDivFrames(std::uint64_t(rate) * 3, 1000) + 1;
}

HRESULT systemFailure()
{
    // A last error that does not map to a failure code becomes E_FAIL; otherwise a caller testing
    // failed() would carry on after a failed step.
    const HRESULT hr = hresultFromSystemError(lastError());
    return failed(hr) ? hr : E_FAIL;
}

qint64 nanosecondsNow(const Clock &clock)
{
    // Counted from counter value 0, so a single reading means little; callers use differences
    // between two readings.
    return qpcNanosecondsBetween(clock, 0, clock.qpc());
}

} // namespace

// Asks the device about five sample layouts at the mix rate, then at 48000 and 44100 Hz, and
// replaces the format with the first one accepted. Rate is the outer loop, so a coarser layout at
// the mix rate wins over a better layout at another rate. The channel count is never changed.
HRESULT StreamClient::probeExclusiveFormat()
{
    const WAVEFORMATEX mix = *format;
    std::uint32_t mask = mix.nChannels == 1 ? 4u : (mix.nChannels == 2 ? 3u : 0u);
    // The size check comes before the cast, because a format with a shorter extension has no
    // channel mask to read.
    if (mix.wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix.cbSize >= kExtensibleExtraBytes)
        mask = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(format)->dwChannelMask;
    struct Candidate {
        bool extensible;
        bool isFloat;
        std::uint16_t bits;
        std::uint16_t validBits;
    };
    constexpr Candidate kCandidates[] = {
        {true, true, 32, 32}, {true, false, 24, 24}, {true, false, 32, 24}, {true, false, 16, 16}, {false, false, 16, 16}};
    for (const std::uint32_t rate : {std::uint32_t(mix.nSamplesPerSec), 48000u, 44100u}) {
        for (const Candidate &candidate : kCandidates) {
            WAVEFORMATEXTENSIBLE probe{};
            probe.Format.wFormatTag = candidate.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
            probe.Format.nChannels = mix.nChannels;
            probe.Format.nSamplesPerSec = rate;
            probe.Format.wBitsPerSample = candidate.bits;
            // Bytes per frame follow the container, not the valid bits: stereo 24 in 32 gives 2 x
            // 32 / 8 = 8, packed stereo 24 gives 6.
            probe.Format.nBlockAlign = std::uint16_t(mix.nChannels * candidate.bits / 8);
            probe.Format.nAvgBytesPerSec = rate * probe.Format.nBlockAlign;
            if (candidate.extensible) {
                probe.Format.cbSize = kExtensibleExtraBytes;
                probe.wValidBitsPerSample = candidate.validBits;
                probe.dwChannelMask = mask;
                probe.SubFormat = candidate.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
            }
            // Compared with S_OK rather than tested with failed(), since S_FALSE is a success code
            // that does not mean the format was accepted.
            if (client->isFormatSupportedExclusive(&probe.Format) != S_OK)
                continue;
            // The full extensible size is allocated even for the plain PCM candidate, as the copy
            // below takes the whole structure. The old format is freed only after this succeeds,
            // so running out of memory leaves it in place.
            void *copy = coTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE));
            if (!copy)
                return E_OUTOFMEMORY;
            std::memcpy(copy, &probe, sizeof(probe));
            coTaskMemFree(format);
            format = static_cast<WAVEFORMATEX *>(copy);
            return S_OK;
        }
    }
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
}

// Derives container size, valid bits and sample type from the current format, then decides whether
// the engine can handle it. The fields are written before the verdict, so after a refusal they may
// describe the refused format.
HRESULT StreamClient::validateFormat()
{
    const WAVEFORMATEX &f = *format;
    const std::uint32_t bits = f.wBitsPerSample;
    containerBytes = bits / 8;
    validBits = bits;
    isFloat = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    bool isPcm = f.wFormatTag == WAVE_FORMAT_PCM;
    if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (f.cbSize < kExtensibleExtraBytes)
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        const auto &extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE &>(f);
        // Valid bits must fit the container: 24 in 32 passes and leaves containerBytes 4 with
        // validBits 24, whereas 32 in 24 is refused.
        if (extensible.wValidBitsPerSample < 1 || extensible.wValidBitsPerSample > bits)
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        validBits = extensible.wValidBitsPerSample;
        isFloat = sameGuid(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
        isPcm = sameGuid(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    }
    // Block align must match tightly packed channels, so padded frames are refused. Float is
    // accepted at 32 bits only, integer at 16, 24 or 32. The rate range equals the one a valid
    // path snapshot needs.
    const bool accepted = (isFloat || isPcm) && bits % 8 == 0 && f.nChannels >= 1 && f.nChannels <= 32
        && f.nSamplesPerSec >= 8000 && f.nSamplesPerSec <= 192000 && f.nBlockAlign == bits / 8 * f.nChannels
        && (isFloat ? bits == 32 : (bits == 16 || bits == 24 || bits == 32));
    return accepted ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
}

// Requests a 3 ms event-driven exclusive stream. If the device insists on an aligned buffer, it
// takes the size the device proposes and initializes a fresh client with the matching duration,
// provided that size stays within the 3 ms limit.
HRESULT StreamClient::initializeExclusive(EndpointDevices &devices, std::u16string_view endpointId)
{
    const std::uint32_t rate = format->nSamplesPerSec;
    requestedPeriod = ceilDivFrames(std::uint64_t(rate) * kExclusivePeriod100ns, kStreamUnits100nsPerSecond);
    stage = StageValidateDevicePeriod;
    // A device whose shortest period exceeds 3 ms is turned away before initialization is tried.
    if (minimumDevicePeriod > kExclusivePeriod100ns)
        return AUDCLNT_E_INVALID_DEVICE_PERIOD;
    stage = StageExclusiveInitialize;
    HRESULT hr = client->initialize(ShareMode::Exclusive, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kExclusivePeriod100ns,
                                    kExclusivePeriod100ns, format);
    if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) {
        // After the alignment error the failed client still reports the next aligned buffer size,
        // so it has to be asked before it is reset.
        stage = StageGetBufferSize;
        std::uint32_t aligned = 0;
        if (const HRESULT sizeResult = client->bufferSize(aligned); failed(sizeResult))
            return sizeResult;
        if (aligned == 0)
            return AUDCLNT_E_BUFFER_SIZE_ERROR;
        stage = StageValidateDevicePeriod;
        // At 48000 Hz an aligned size of 144 frames passes, but 160 exceeds the limit of 145 and
        // would lengthen the period beyond 3 ms.
        if (aligned > exclusiveBufferLimit(rate))
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        // Converts frames back to 100 ns units with rounding: 128 frames at 44100 Hz is 29024.94,
        // passed as 29025.
        const auto duration = std::int64_t(std::llround(double(aligned) * double(kStreamUnits100nsPerSecond) / rate));
        // A client whose initialization failed this way cannot be initialized again, so it is
        // released and a new one activated.
        client.reset();
        stage = StageActivateClient;
        if (const HRESULT activated = activateClient(devices, endpointId); failed(activated))
            return activated;
        stage = StageExclusiveInitialize;
        hr = client->initialize(ShareMode::Exclusive, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, duration, duration, format);
    }
    initializeResult = hr;
    return hr;
}

// Opens a shared stream through the IAudioClient3 style period query where the device offers it,
// trying progressively safer periods, and falls back to plain shared initialization on a new
// client. ultraLowPeriod is set only when the ultra-low candidate itself was accepted; open()
// later checks it against the engine.
HRESULT StreamClient::initializeShared(EndpointDevices &devices, std::u16string_view endpointId, bool isCapture,
                                       bool ultraLow)
{
    const std::uint32_t rate = format->nSamplesPerSec;
    stage = StageSharedQuery;
    HRESULT query = client->queryClient3();
    if (succeeded(query))
        query = client->sharedEnginePeriod(format, defaultPeriod, fundamentalPeriod, minPeriod, maxPeriod);
    queryResult = query;
    HRESULT hr = E_NOTIMPL;
    // A fundamental period of 0 leaves nothing to round to, so the modern path is skipped and the
    // legacy one taken.
    if (succeeded(query) && fundamentalPeriod != 0) {
        const std::uint32_t f = fundamentalPeriod;
        // Periods have to be multiples of the fundamental period: with 128, a wish of 240 frames
        // becomes 256.
        const auto roundUp = [f](std::uint64_t frames) { return std::uint32_t(ceilDivFrames(frames, f) * std::uint64_t(f)); };
        const auto ms = [rate](std::uint32_t k) { return std::uint64_t(rate) * k / 1000; };
        const std::uint32_t p5 = roundUp(ms(5)), p3 = roundUp(ms(3)), p2 = roundUp(ms(2));
        const auto bound = [this](std::uint32_t period) { return period > maxPeriod ? maxPeriod : std::max(period, minPeriod); };
        std::uint32_t candidate = p5;
        // Capture takes the only period a fixed-period device has. Otherwise it takes the default
        // period when that is shorter than 5 ms, and if not, 5 ms raised to the minimum. With a
        // fundamental of 128 at 48000 Hz, 5 ms is 256, so a default of 128 is kept and a default
        // of 480 yields 256.
        if (isCapture) {
            if (minPeriod != 0 && minPeriod == defaultPeriod && minPeriod == maxPeriod) {
                candidate = minPeriod;
            } else if (defaultPeriod != 0) {
                const std::uint32_t x = p5 != 0 ? p5 : defaultPeriod;
                candidate = defaultPeriod < x ? defaultPeriod : std::max(x, minPeriod);
            }
        }
        const std::uint32_t m = bound(candidate);
        std::uint32_t n = 0;
        // The ultra-low candidate is the larger of the minimum period and 1 ms, rounded up, and is
        // dropped above the maximum or 2 ms. At 48000 Hz with fundamental 32 and minimum 64 it is
        // 64; a minimum of 128 gives 128000 against a limit of 96000 and is dropped.
        if (ultraLow && minPeriod >= 1 && minPeriod <= maxPeriod) {
            n = roundUp(std::max<std::uint32_t>(minPeriod, ceilDivFrames(rate, 1000)));
            if (n > maxPeriod || std::uint64_t(n) * 1000 > 2 * std::uint64_t(rate))
                n = 0;
        }
        if (n != 0) {
            // A Bluetooth endpoint (or one that does not say what it is) keeps the standard period.
            const QString identity = devices.hardwareIdentity(endpointId);
            if (identity.isEmpty() || identity.startsWith(QLatin1String("BT:")))
                n = 0;
        }
        stage = StageSharedModernInitialize;
        std::uint32_t lastTried = 0;
        // Records the period before the call, so after a failure periodFrames and requestedPeriod
        // still name the last one tried. lastTried keeps the fallbacks below from repeating it.
        const auto attempt = [&](std::uint32_t period) {
            periodFrames = requestedPeriod = lastTried = period;
            hr = client->initializeSharedStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, period, format);
            initializeResult = hr;
            return hr;
        };
        attempt(n != 0 ? n : m);
        if (succeeded(hr) && n != 0)
            ultraLowPeriod = n;
        if (failed(hr) && n != 0 && n != m)
            attempt(m);
        if (failed(hr) && isCapture) {
            const std::uint32_t fallback = defaultPeriod != 0 ? defaultPeriod : maxPeriod;
            // Capture gets two more chances at 3 ms and 2 ms. At 48000 Hz with fundamental 32,
            // minimum 128 and default 480 these are 160 and 96, and the second is raised to 128.
            for (const std::uint32_t shorter : {p3, p2}) {
                if (succeeded(hr) || shorter == 0)
                    continue;
                const std::uint32_t period = bound(fallback < shorter ? fallback : std::max(shorter, minPeriod));
                if (period != lastTried)
                    attempt(period);
            }
        }
        if (failed(hr) && defaultPeriod != 0 && defaultPeriod != lastTried)
            attempt(bound(defaultPeriod));
        modernShared = succeeded(hr);
    }
    if (modernShared)
        return S_OK;
    stage = StageSharedReactivate;
    // The legacy attempt starts on a new client, because the present one may already have been
    // through failed initializations.
    client.reset();
    if (const HRESULT activated = activateClient(devices, endpointId); failed(activated))
        return activated;
    stage = StageSharedLegacyInitialize;
    hr = client->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, format);
    legacyInitializeResult = hr;
    // The legacy call takes no period, so the frame count comes from the device's default: 100000
    // units of 100 ns at 48000 Hz is 480 frames. The 64-bit product keeps the multiplication from
    // overflowing.
    if (succeeded(hr))
        periodFrames = std::uint32_t(std::int64_t(rate) * defaultDevicePeriod / kStreamUnits100nsPerSecond);
    return hr;
}

// Compares what the shared engine really runs with what was requested. It corrects periodFrames
// only when an ultra-low period was obtained, and withdraws that period if the engine does not run
// it.
void StreamClient::readCurrentEnginePeriod()
{
    const std::uint32_t rate = format->nSamplesPerSec;
    WaveFormatPtr engineFormat;
    std::uint32_t current = 0;
    const HRESULT hr = client->currentSharedEnginePeriod(engineFormat, current);
    currentPeriodResult = hr;
    const std::uint32_t engineRate = succeeded(hr) && engineFormat ? engineFormat->nSamplesPerSec : 0;
    if (succeeded(hr))
        currentEnginePeriod = current;
    // Holds only when the modern stream has a single possible period, the engine runs it at the
    // stream's rate, and it is exactly 10 ms: 480 frames at 48000 Hz, 441 at 44100 Hz.
    fixedEnginePeriod = modernShared && succeeded(hr) && engineRate == rate && minPeriod == maxPeriod
        && maxPeriod == periodFrames && periodFrames == current && std::uint64_t(minPeriod) * 100 == engineRate;
    if (ultraLowPeriod == 0)
        return;
    if (engineRate != 0 && current != 0) {
        // The engine counts frames at its own rate, so they are converted to the stream's: 480 at
        // 48000 Hz becomes 441 at 44100 Hz. A different rate or period means the request was not
        // met exactly, and the ultra-low mark goes.
        periodFrames = ceilDivFrames(std::uint64_t(rate) * current, engineRate);
        if (current != ultraLowPeriod || engineRate != rate)
            ultraLowPeriod = 0;
    } else {
        ultraLowPeriod = 0;
    }
}

// The device thread that opens the stream serves the client's connection itself where the client
// has one of its own: the device's news then wakes that thread alone.
HRESULT StreamClient::activateClient(EndpointDevices &devices, std::u16string_view endpointId)
{
    // Cleared first, so a failed activation cannot leave a pointer into the previous client.
    connectionWait = nullptr;
    if (const HRESULT hr = devices.activate(endpointId, client); failed(hr))
        return hr;
    connectionWait = client->serveOnCallingThread();
    return S_OK;
}

// Prepares the stream but does not start it. The stage is set ahead of the steps so that a
// returned failure can be matched to the place it came from. Nothing is rolled back on failure;
// stop() clears whatever was created. It must run on the device thread, as activateClient() ties
// the connection to the calling thread.
HRESULT StreamClient::open(EndpointDevices &devices, std::u16string_view endpointId, bool isCapture, int mode,
                           bool ultraLow)
{
    stage = StageGetDevice;
    if (const HRESULT hr = devices.getDevice(endpointId); failed(hr))
        return hr;
    stage = StageActivateClient;
    if (const HRESULT hr = activateClient(devices, endpointId); failed(hr))
        return hr;
    stage = StageGetMixFormat;
    WaveFormatPtr mix;
    if (const HRESULT hr = client->mixFormat(mix); failed(hr))
        return hr;
    if (!mix)
        return E_POINTER;
    coTaskMemFree(format);
    // Ownership passes from the smart pointer to the raw member, which stop() or the exclusive
    // probe frees later.
    format = mix.release();
    exclusive = mode == 1;
    if (exclusive)
        stage = StageGetDevicePeriod;
    // Only exclusive mode needs this to succeed, since its minimum period check depends on it.
    // Shared mode uses just the default period, and only on the legacy path.
    if (const HRESULT hr = client->devicePeriod(defaultDevicePeriod, minimumDevicePeriod); failed(hr) && exclusive)
        return hr;
    if (exclusive) {
        stage = StageValidateFormat;
        if (const HRESULT hr = probeExclusiveFormat(); failed(hr))
            return hr;
    }
    stage = StageValidateFormat;
    if (const HRESULT hr = validateFormat(); failed(hr))
        return hr;
    stage = StageCreateEvent;
    // With automatic reset a completed wait consumes the signal, so no explicit reset is needed
    // between periods.
    event = std::make_unique<Event>(EventReset::Automatic);
    if (!event->isOpen())
        return systemFailure();
    const HRESULT initialized = exclusive ? initializeExclusive(devices, endpointId)
                                          : initializeShared(devices, endpointId, isCapture, ultraLow);
    if (failed(initialized))
        return initialized;
    // The handle can be attached only after initialization with the event callback flag, and has
    // to be there before the stream starts.
    stage = StageSetEvent;
    if (const HRESULT hr = client->setEventHandle(*event); failed(hr))
        return hr;
    if (!isCapture) {
        periodTimer = client->periodTimer();
        wakeSlackFrames = client->wakeSlackFrames();
    } else {
        // Capture has no period timer, so the slot carries the connection's wait object. A loop
        // that waits on periodTimer thus also wakes for the connection.
        periodTimer = connectionWait;
    }
    stage = StageGetBufferSize;
    if (const HRESULT hr = client->bufferSize(bufferFrames); failed(hr))
        return hr;
    if (bufferFrames > kMaxStreamBufferFrames)
        return E_OUTOFMEMORY;
    const std::uint32_t rate = format->nSamplesPerSec;
    if (exclusive) {
        stage = StageValidateDevicePeriod;
        // In exclusive mode the device takes the whole buffer each period, so the actual buffer
        // size replaces the period requested earlier. The limit is checked again, because a
        // successful initialization may still have produced a larger buffer.
        periodFrames = currentEnginePeriod = bufferFrames;
        if (rate == 0 || bufferFrames == 0 || bufferFrames > exclusiveBufferLimit(rate))
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
    }
    // Latency is informative: its result is stored, but a failure does not stop the opening.
    latencyResult = client->streamLatency(streamLatency);
    currentPeriodResult = client->queryClient3();
    // If the newer client interface is missing, the running engine period cannot be confirmed, so
    // an ultra-low claim is dropped.
    if (!exclusive && succeeded(currentPeriodResult.load()))
        readCurrentEnginePeriod();
    else if (!exclusive)
        ultraLowPeriod = 0;
    stage = StageGetService;
    const HRESULT service = isCapture ? client->captureClient(captureClient) : client->renderClient(renderClient);
    if (failed(service))
        return service;
    HRESULT clockResult = client->clock(clock);
    if (succeeded(clockResult))
        clockResult = clock->frequency(clockFrequency);
    // A clock with frequency 0 cannot yield a position and is treated like a missing one. Shared
    // mode opens without it, though CadenceMonitor::check() will then fail; exclusive mode
    // refuses.
    if (failed(clockResult) || clockFrequency == 0) {
        clock.reset();
        clockFrequency = 0;
        if (exclusive)
            return failed(clockResult) ? clockResult : E_FAIL;
    }
    return S_OK;
}

// Updates the counters for one device event. The maximum is loaded and then stored in separate
// steps, so only one thread may call this for a stream.
void StreamClient::noteEvent(const Clock &timeSource)
{
    const qint64 now = timeSource.qpc();
    qpcFrequency = timeSource.qpcFrequency();
    // The first event has no predecessor and adds to the count but not to the interval total.
    if (lastEventQpc != 0 && qpcFrequency > 0) {
        const auto intervalUs = std::uint64_t(qpcNanosecondsBetween(timeSource, lastEventQpc, now) / 1000);
        eventIntervalTotalUs.fetch_add(intervalUs);
        if (intervalUs > eventIntervalMaxUs.load())
            eventIntervalMaxUs.store(intervalUs);
    }
    lastEventQpc = now;
    eventCount.fetch_add(1);
    if (std::int64_t latency = 0; client && client->runningLatency(latency))
        runningLatency.store(latency);
    // A render stream's discontinuities are the gaps its device reports (a capture stream's come
    // with its packets).
    if (const std::uint64_t gaps = client ? client->playbackGaps() : 0; gaps != 0)
        discontinuities.store(gaps);
    requestDelayFrames.store(client ? client->takeLongestRequestDelay() : 0);
    positionSettling.store(client && client->positionSettling());
    playedFramesPerSecond.store(client ? client->playedFramesPerSecond() : 0.0);
}

// Returns false when there is no usable clock or the read fails, leaving the previous position in
// place.
bool StreamClient::readClockPosition()
{
    if (!clock || clockFrequency == 0)
        return false;
    std::uint64_t position = 0, qpc100ns = 0;
    if (failed(clock->position(position, qpc100ns)))
        return false;
    // Position divided by frequency is seconds: 96000 at 48000 per second is stored as 2000000
    // microseconds. Working in double avoids overflow of the 64-bit product.
    devicePositionUs.store(std::uint64_t(double(position) * 1e6 / double(clockFrequency)));
    return true;
}

// Proves an ultra-low period on the live stream before real audio depends on it. Captured packets
// are thrown away and render buffers go out silent, while the transfers are timed. It returns S_OK
// once the measured pace is good, and a period error when the budget runs out first. It needs a
// nonzero ultraLowPeriod, because with 0 the interval test cannot pass.
HRESULT StreamClient::verifyCadence(Services &services, bool isCapture, Event *stopEvent, Event *cancelEvent)
{
    Clock &timeSource = services.clock();
    const qint64 start = nanosecondsNow(timeSource);
    const std::uint32_t rate = format ? format->nSamplesPerSec : 0;
    const qint64 firstPacketWait = isCapture && client ? client->firstPacketWait100ns() * kNanosecondsPer100ns : 0;
    // A first packet due in 200 ms extends the budget to 280 ms; one due in 600 ms is over the
    // limit and leaves it at 80 ms.
    const qint64 budget =
        kCadenceBudgetNs + (firstPacketWait > 0 && firstPacketWait <= kCadenceFirstPacketWaitLimitNs ? firstPacketWait : 0);
    bool measuring = false;
    qint64 firstTransfer = 0;
    std::uint64_t moved = 0, transfers = 0;
    for (;;) {
        const qint64 elapsed = nanosecondsNow(timeSource) - start;
        if (elapsed >= budget)
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        // At least 1 ms, so that a remainder below a millisecond does not turn into a zero-length
        // wait.
        const auto remainingMs = quint32(std::max<qint64>(1, (budget - elapsed) / kNanosecondsPerMillisecond));
        WaitHandle *handles[4];
        std::size_t count = 0;
        // Optional handles get an index only when present. An absent one keeps SIZE_MAX, which
        // matches no wait result, so the test after the wait needs no extra null checks.
        const std::size_t stopIndex = stopEvent ? count++ : SIZE_MAX;
        if (stopEvent)
            handles[stopIndex] = stopEvent;
        const std::size_t eventIndex = count++;
        handles[eventIndex] = event.get();
        const std::size_t timerIndex = periodTimer ? count++ : SIZE_MAX;
        if (periodTimer)
            handles[timerIndex] = periodTimer;
        const std::size_t cancelIndex = cancelEvent ? count++ : SIZE_MAX;
        if (cancelEvent)
            handles[cancelIndex] = cancelEvent;
        const quint32 waited = services.waitAny(std::span<WaitHandle *const>(handles, count), remainingMs);
        if (waited == kWaitTimeout)
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        if (waited == kWaitFailed)
            return systemFailure();
        // A wake by anything but the device event or the timer means stop or cancel, and ends the
        // check without judging the device.
        if (waited - kWaitObject0 != eventIndex && waited - kWaitObject0 != timerIndex)
            return E_OPERATION_CANCELLED;
        std::uint32_t frames = 0;
        if (isCapture) {
            std::uint32_t packet = 0;
            if (const HRESULT hr = captureClient->nextPacketSize(packet); failed(hr))
                return hr;
            if (packet != 0) {
                std::uint8_t *data = nullptr;
                std::uint32_t flags = 0;
                std::uint64_t position = 0, qpc = 0;
                if (const HRESULT hr = captureClient->getBuffer(data, frames, flags, position, qpc); failed(hr))
                    return hr;
                // The packet goes back unread; only its frame count matters here.
                if (const HRESULT hr = captureClient->releaseBuffer(frames); failed(hr))
                    return hr;
            }
        } else {
            std::uint32_t padding = 0;
            if (const HRESULT hr = client->currentPadding(padding); failed(hr))
                return hr;
            // A period an event, as the device takes it, topped up to two periods: a stream whose
            // events come further apart than its period (a sound server's requests at its sink's
            // own block) fell behind by the difference at every event, and its sink ran past the
            // writes before the render loop began.
            const std::uint32_t level = 2 * ultraLowPeriod;
            // With a period of 64 the level is 128: empty padding asks for 128 frames, padding of
            // 100 asks for 64 because a full period is the floor. The inner min keeps the unsigned
            // subtraction from wrapping when padding exceeds the level.
            const std::uint32_t wanted = std::max(ultraLowPeriod, level - std::min(padding, level));
            // Free space caps the request: a buffer of 144 with 100 frames queued takes 44, and a
            // full buffer gives 0.
            frames = std::min(bufferFrames - std::min(padding, bufferFrames), wanted);
            if (frames != 0) {
                std::uint8_t *data = nullptr;
                if (const HRESULT hr = renderClient->getBuffer(frames, data); failed(hr))
                    return hr;
                // The silent flag tells the device to ignore the buffer's contents, so nothing has
                // to be written into it.
                if (const HRESULT hr = renderClient->releaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT); failed(hr))
                    return hr;
                framesTransferred.fetch_add(frames);
            }
        }
        // A wake without data, such as a timer tick or an empty packet, does not count as a
        // transfer, but its time still runs against the budget.
        if (frames == 0)
            continue;
        const qint64 now = nanosecondsNow(timeSource);
        // Timing begins at the first transfer, so the device's start-up delay does not count
        // against its pace.
        if (!measuring) {
            measuring = true;
            firstTransfer = now;
        }
        moved += frames;
        ++transfers;
        const double seconds = double(now - firstTransfer) / 1e9;
        const double expectedFrames = seconds * rate;
        // Three demands beyond the 20 ms minimum: 16 transfers, 80 percent of the due frames, and
        // an average gap of at most 1.35 periods. At 48000 Hz and period 64, 20 ms means 960
        // frames, so 768 must have moved and at least 12 gaps of 86.4 frames are needed; there the
        // 16 transfers are the stricter demand. A miss keeps the loop going, so a slow beginning
        // can still recover.
        if (now - firstTransfer >= kCadenceMinimumNs && transfers >= kCadenceMinimumEvents
            && double(moved) >= 0.8 * expectedFrames
            && double(ultraLowPeriod) * kCadenceIntervalLimit * double(transfers - 1) >= expectedFrames)
            return S_OK;
    }
}

// Takes the baseline from which check() measures. The clock is kept by address and must outlive
// the monitor's use of it.
void CadenceMonitor::reset(StreamClient &stream, const Clock &timeSource)
{
    clock = &timeSource;
    baselineQpc = timeSource.qpc();
    qpcFrequency = timeSource.qpcFrequency();
    baselineEvents = stream.eventCount.load();
    baselineIntervalTotalUs = stream.eventIntervalTotalUs.load();
    // Refreshes the position so the baseline matches the moment of the counter reading; if the
    // read fails, the last stored position serves.
    stream.readClockPosition();
    baselinePositionUs = stream.devicePositionUs.load();
    baselineDiscontinuities = stream.discontinuities.load();
}

// Returns 0 while the window is still running, 1 when the stream passed and a new window began,
// and -1 when it failed or no baseline was taken. A failure keeps the old baseline, so a later
// call judges the whole longer span.
int CadenceMonitor::check(StreamClient &stream, bool isCapture)
{
    if (!clock || qpcFrequency <= 0)
        return -1;
    const qint64 now = clock->qpc();
    const double elapsedUs = double(now - baselineQpc) * 1e6 / double(qpcFrequency);
    // The first verdict comes after 350 ms; once a stream has passed, the windows last a second.
    const double dueUs = stream.cadencePrimed.load() ? 1e6 : 350e3;
    if (elapsedUs < dueUs)
        return 0;
    const bool positionRead = stream.readClockPosition();
    const std::uint64_t events = stream.eventCount.load() - baselineEvents;
    const std::uint64_t intervalTotal = stream.eventIntervalTotalUs.load() - baselineIntervalTotalUs;
    const double average = events ? double(intervalTotal) / double(events) : 0.0;
    // Device time over counter time: 343000 microseconds played in 350000 gives 0.98. The test
    // below allows 15 percent either way.
    const double ratio = (double(stream.devicePositionUs.load()) - double(baselinePositionUs)) / elapsedUs;
    stream.averageEventIntervalUs = average;
    stream.clockRateRatio = ratio;
    const std::uint32_t rate = stream.format ? stream.format->nSamplesPerSec : 0;
    const double periodUs = rate ? double(stream.periodFrames) * 1e6 / rate : 0.0;
    // For 480 frames at 48000 Hz the period is 10000 microseconds, so the average interval may
    // reach 13500. The negated comparison also catches a NaN, and a period of 0 fails instead of
    // passing by accident.
    bool fails = !positionRead || events < kCadenceMinimumEvents || !(periodUs > 0.0) || !std::isfinite(periodUs)
        || ratio < 0.85 || ratio > 1.15 || average > kCadenceIntervalLimit * periodUs;
    if (isCapture) {
        const std::uint64_t discontinuities = stream.discontinuities.load() - baselineDiscontinuities;
        // Up to three discontinuities are tolerated in a short window, and 5 percent of the events
        // in a long one: 35 events allow 3, 100 allow 5.
        fails = fails || discontinuities > std::max<std::uint64_t>(3, events / 20);
    }
    if (fails)
        return -1;
    stream.cadencePrimed = true;
    reset(stream, *clock);
    return 1;
}

// Builds the message shown to the user from a device prefix and a text chosen by result code, or
// by stage where the code has no text of its own. The literals are decoded as UTF-8, so the source
// must stay in that encoding.
QString describeDeviceError(bool isInput, HRESULT hr, std::uint32_t stage)
{
    // Tested first, because the general text for this code speaks of a chosen low-latency period,
    // which does not fit an unsteady capture start.
    if (isInput && stage == StageCaptureStartupCadence && hr == AUDCLNT_E_INVALID_DEVICE_PERIOD)
        return QStringLiteral("共享输入设备的采集节拍或设备时钟尚未稳定，已保持静音，请检查设备连接和驱动");
    const QString prefix = isInput ? QStringLiteral("输入设备") : QStringLiteral("输出设备");
    const char *text = nullptr;
    // Failure codes are negative as HRESULT; switch value and labels are cast to the same unsigned
    // type so that they compare cleanly.
    switch (std::uint32_t(hr)) {
    case std::uint32_t(E_ACCESSDENIED): text = "访问被拒绝，请检查系统音频访问权限"; break;
    case std::uint32_t(E_OUTOFMEMORY): text = "准备资源不足，请关闭占用资源的程序后重试"; break;
    case std::uint32_t(E_ELEMENT_NOT_FOUND): text = "未找到，请检查连接并重新选择该设备"; break;
    case std::uint32_t(E_OPERATION_TIMEOUT): text = "准备超时，请检查设备连接后重试"; break;
    case std::uint32_t(AUDCLNT_E_DEVICE_INVALIDATED): text = "已失效，请检查连接并重新选择该设备"; break;
    case std::uint32_t(AUDCLNT_E_UNSUPPORTED_FORMAT): text = "音频格式不受支持，请检查采样率和声道设置"; break;
    case std::uint32_t(AUDCLNT_E_DEVICE_IN_USE): text = "被其他程序占用，请关闭占用程序后重试"; break;
    case std::uint32_t(AUDCLNT_E_SERVICE_NOT_RUNNING): text = "不可用：系统音频服务未运行，请检查音频服务"; break;
    case std::uint32_t(AUDCLNT_E_INVALID_DEVICE_PERIOD): text = "无法满足所选低延迟周期，请检查设备设置"; break;
    default:
        if (stage == StageSharedModernInitialize || stage == StageSharedLegacyInitialize)
            text = "共享模式初始化失败，请检查设备的音频格式和连接";
        else if (stage == StageExclusiveInitialize)
            text = "独占模式初始化失败，请检查设备的音频格式和占用情况";
        else
            text = "准备失败，请检查设备连接和音频设置";
    }
    return prefix + QString::fromUtf8(text);
}

} // namespace zolv::engine
