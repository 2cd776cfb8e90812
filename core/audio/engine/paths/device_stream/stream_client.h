#pragma once

#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/paths/device_stream/path_snapshot.h"
#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/vocabulary/hresult.h"
#include "platform/host/vocabulary/wave_format.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <QString>

namespace zolv::engine {

// The steps of opening and running a device stream; their names are what logs and reports print.
enum StreamStage : std::uint32_t {
    StageNotStarted = 0,
    StageCreatePathEvents = 1,
    StageWaitReady = 2,
    StageGetDevice = 3,
    StageActivateClient = 4,
    StageGetMixFormat = 5,
    StageGetDevicePeriod = 6,
    StageValidateDevicePeriod = 7,
    StageValidateFormat = 8,
    StageCreateEvent = 9,
    StageExclusiveInitialize = 10,
    StageSharedQuery = 11,
    StageSharedModernInitialize = 12,
    StageSharedReactivate = 13,
    StageSharedLegacyInitialize = 14,
    StageSetEvent = 15,
    StageGetBufferSize = 16,
    StageGetRenderBuffer = 17,
    StageReleaseRenderBuffer = 18,
    StageGetService = 19,
    StageStartStream = 20,
    StageComApartment = 21,
    StageCreateEnumerator = 22,
    StageCaptureStartupCadence = 23,
};

// "not-started" … "capture-startup-cadence"; "unknown" above the last stage.
const char *streamStageName(std::uint32_t stage);

// One opened endpoint stream of a device path or of the direct device session: the negotiated
// format and period, the stage opening reached, the result of each step and the running counters
// that reports and cadence checks read. Made zeroed with every result code E_NOTIMPL by the path
// that owns it. The format and sizes may be set by hand (fixture paths talk to fixture devices).
//
// Thread use: opened and driven by its device thread; counters, stage and results are atomics read
// by the control side; release by the owner once the device thread has ended.
struct StreamClient {
    StreamClient();
    ~StreamClient();
    StreamClient(const StreamClient &) = delete;
    StreamClient &operator=(const StreamClient &) = delete;

    // Opens the endpoint stream: exclusive low-latency when mode is 1, else shared (with the
    // ultra-low shared period when asked and possible); initialised, event-driven, with its service
    // client and clock, not started. Returns the first failing step's result, `stage` left there.
    platform::host::HRESULT open(platform::host::EndpointDevices &devices, std::u16string_view endpointId,
                                 bool isCapture, int mode, bool ultraLow);
    // Stops and resets the client when there is one, lets go of the clients, the clock, the format
    // and the event, and returns every field to its initial value. Safe on a stream never opened.
    void stop();
    // Stops and resets the client when there is one and lets go of the clients and the clock; the
    // format, the event and the counters stay for the status report. A device thread's end step.
    void releaseClients();
    // stop(), for a stream let go of for good.
    void release();
    // The start-up check of an ultra-low shared period: moves frames on the stream's events for at
    // most 80 ms until their cadence is proven, and for a capture device that says its first packet
    // comes late, that long more (up to 500 ms). The cancel event may be null.
    platform::host::HRESULT verifyCadence(platform::host::Services &services, bool isCapture,
                                          platform::host::Event *stopEvent, platform::host::Event *cancelEvent);
    // Counts one stream event and its interval since the previous one (device threads).
    void noteEvent(const platform::host::Clock &clock);
    // Reads the clock position into devicePositionUs; false without a clock or when the read fails.
    bool readClockPosition();

    // Keeps the stored snapshot in step with two snapshots taken around a write: true (and stored)
    // when both describe the same valid configuration; a changed configuration first clears the
    // stored one (its fade counter too).
    bool acceptSnapshot(const PathSnapshot &first, const PathSnapshot &second);
    void clearSnapshot();

    // The endpoint's services; null until opened (or on a stream whose fields a test set by hand).
    std::unique_ptr<platform::host::AudioClient> client;
    std::unique_ptr<platform::host::RenderClient> renderClient;
    std::unique_ptr<platform::host::CaptureClient> captureClient;
    std::unique_ptr<platform::host::AudioClock> clock;

    PathSnapshot storedSnapshot;
    std::uint32_t fadeRemaining = 0;
    std::unique_ptr<platform::host::Event> event; // auto reset, created unsignalled by open
    // A render client's wake in the periods its device sets no event (AudioClient::periodTimer),
    // or the handle through which the device thread serves its client's connection itself
    // (AudioClient::serveOnCallingThread), waited on beside the event; null when the event alone
    // paces the stream. The client's own.
    platform::host::WaitHandle *periodTimer = nullptr;
    // The handle the client's connection is served through, as activated; null when none.
    platform::host::WaitHandle *connectionWait = nullptr;
    // A render stream's fill that covers a client woken after its device's read later than an
    // endpoint's event wakes it (AudioClient::wakeSlackFrames); 0 for an endpoint's event.
    std::uint32_t wakeSlackFrames = 0;
    // Owned by the task allocator; set by open or by hand (then allocated with coTaskMemAlloc).
    platform::host::WAVEFORMATEX *format = nullptr;
    std::uint32_t bufferFrames = 0;
    std::uint32_t periodFrames = 0;
    std::uint64_t clockFrequency = 0;
    bool fixedEnginePeriod = false;
    std::uint32_t ultraLowPeriod = 0;
    std::uint32_t defaultPeriod = 0;
    std::uint32_t fundamentalPeriod = 0;
    std::uint32_t minPeriod = 0;
    std::uint32_t maxPeriod = 0;
    std::uint32_t requestedPeriod = 0;
    std::uint32_t currentEnginePeriod = 0;
    std::atomic<std::uint32_t> stage{StageNotStarted};
    std::atomic<platform::host::HRESULT> queryResult{platform::host::E_NOTIMPL};
    std::atomic<platform::host::HRESULT> initializeResult{platform::host::E_NOTIMPL};
    std::atomic<platform::host::HRESULT> legacyInitializeResult{platform::host::E_NOTIMPL};
    std::atomic<platform::host::HRESULT> currentPeriodResult{platform::host::E_NOTIMPL};
    std::atomic<platform::host::HRESULT> latencyResult{platform::host::E_NOTIMPL};
    std::atomic<std::uint64_t> framesTransferred{0};
    std::atomic<std::uint64_t> devicePositionUs{0};
    std::atomic<std::uint64_t> silentFrames{0};
    std::atomic<std::uint64_t> discontinuities{0};
    // A render stream's device: how much later than their usual spacing its requests came at most
    // over the last event interval (the client's takeLongestRequestDelay), device frames; 0 none or
    // unknown. Written by noteEvent.
    std::atomic<std::uint32_t> requestDelayFrames{0};
    // A render stream's device position (what was given less the padding) does not yet advance at
    // the device's rate (the client's positionSettling). Written by noteEvent.
    std::atomic<bool> positionSettling{false};
    // A render stream's device: its played frames per second of the engine's clock over the
    // stream's life (the client's playedFramesPerSecond); 0 unknown. Written by noteEvent.
    std::atomic<double> playedFramesPerSecond{0.0};
    std::atomic<std::uint32_t> paddingBefore{0};
    std::atomic<std::uint32_t> paddingAfter{0};
    std::atomic<std::uint64_t> eventCount{0};
    std::atomic<std::uint64_t> eventIntervalTotalUs{0};
    std::atomic<std::uint64_t> eventIntervalMaxUs{0};
    std::int64_t qpcFrequency = 0;
    std::int64_t lastEventQpc = 0;
    std::atomic<bool> cadencePrimed{false};
    std::atomic<double> averageEventIntervalUs{0.0};
    std::atomic<double> clockRateRatio{0.0};
    std::int64_t streamLatency = 0;       // 100 ns units
    // The client's running figure, where it follows one (100 ns units, 0 until the first reading).
    std::atomic<std::int64_t> runningLatency{0};
    std::int64_t defaultDevicePeriod = 0; // 100 ns units
    std::int64_t minimumDevicePeriod = 0; // 100 ns units
    bool modernShared = false;
    bool isFloat = false;
    bool exclusive = false;
    std::uint32_t containerBytes = 0;
    std::uint32_t validBits = 0;

private:
    // Activates the endpoint's client and asks it to be served by the calling thread.
    platform::host::HRESULT activateClient(platform::host::EndpointDevices &devices, std::u16string_view endpointId);
    platform::host::HRESULT probeExclusiveFormat();
    platform::host::HRESULT validateFormat();
    platform::host::HRESULT initializeExclusive(platform::host::EndpointDevices &devices, std::u16string_view endpointId);
    platform::host::HRESULT initializeShared(platform::host::EndpointDevices &devices, std::u16string_view endpointId,
                                             bool isCapture, bool ultraLow);
    void readCurrentEnginePeriod();
};

// Both snapshots valid and equal in every field.
bool sameStreamConfiguration(const PathSnapshot &a, const PathSnapshot &b);

// The baseline of the periodic cadence check of exclusive streams. Owned by the device thread.
struct CadenceMonitor {
    std::int64_t baselineQpc = 0;
    std::int64_t qpcFrequency = 0;
    std::uint64_t baselineEvents = 0;
    std::uint64_t baselineIntervalTotalUs = 0;
    std::uint64_t baselinePositionUs = 0;
    std::uint64_t baselineDiscontinuities = 0;
    const platform::host::Clock *clock = nullptr;

    void reset(StreamClient &stream, const platform::host::Clock &clock);
    // -1 failed, 0 not yet due, 1 passed (a new baseline taken).
    int check(StreamClient &stream, bool isCapture);
};

// The handles a device thread waits on, in this order: its stop event, its wake event (capture
// threads only), the stream's event and its period timer when it has one, and the preparation's
// cancel event when there is one. A wait result is kWaitObject0 plus the index of the handle that
// fired; the event and the timer are both the stream's. Device threads only.
class DeviceThreadWaits
{
public:
    DeviceThreadWaits(platform::host::Event &stop, platform::host::Event *wake, platform::host::Event &streamEvent,
                      platform::host::Event *cancel, platform::host::WaitHandle *periodTimer = nullptr)
    {
        m_handles[m_count++] = &stop;
        if (wake) {
            m_wakeIndex = quint32(m_count);
            m_handles[m_count++] = wake;
        }
        m_streamIndex = quint32(m_count);
        m_handles[m_count++] = &streamEvent;
        if (periodTimer) {
            m_timerIndex = quint32(m_count);
            m_handles[m_count++] = periodTimer;
        }
        if (cancel)
            m_handles[m_count++] = cancel;
    }
    std::span<platform::host::WaitHandle *const> list() const { return {m_handles, m_count}; }
    bool isStreamEvent(quint32 waited) const
    {
        return waited == platform::host::kWaitObject0 + m_streamIndex
            || (m_timerIndex != kNoWakeHandle && waited == platform::host::kWaitObject0 + m_timerIndex);
    }
    bool isWake(quint32 waited) const
    {
        return m_wakeIndex != kNoWakeHandle && waited == platform::host::kWaitObject0 + m_wakeIndex;
    }

private:
    static constexpr quint32 kNoWakeHandle = 64;
    platform::host::WaitHandle *m_handles[5] = {};
    std::size_t m_count = 0;
    quint32 m_streamIndex = 0;
    quint32 m_wakeIndex = kNoWakeHandle;
    quint32 m_timerIndex = kNoWakeHandle;
};

// The priming of an exclusive device stream: waits (2000 ms at most each) on `waits`, serves every
// stream event with `serve` (false: the stream failed with `failure()`), and checks the cadence
// until it passes. A wake waits again; any other handle (stop, cancel) ends the priming as
// cancelled. Device threads only.
template <typename Serve, typename Failure>
platform::host::HRESULT primeOnCadence(platform::host::Services &services, StreamClient &stream,
                                       CadenceMonitor &monitor, const DeviceThreadWaits &waits, bool isCapture,
                                       Serve &&serve, Failure &&failure)
{
    using namespace platform::host;
    monitor.reset(stream, services.clock());
    for (;;) {
        const quint32 waited = services.waitAny(waits.list(), kStreamEventTimeoutMs);
        if (waited == kWaitTimeout)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (waited == kWaitFailed)
            return hresultFromSystemError(lastError());
        if (waits.isWake(waited))
            continue;
        if (!waits.isStreamEvent(waited))
            return E_OPERATION_CANCELLED;
        stream.noteEvent(services.clock());
        if (!serve())
            return failure();
        const int cadence = monitor.check(stream, isCapture);
        if (cadence < 0)
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        if (cadence > 0)
            return S_OK;
    }
}

// The user message for a failed device: "输入设备…" or "输出设备…" by the result and the stage.
QString describeDeviceError(bool isInput, platform::host::HRESULT hr, std::uint32_t stage);

} // namespace zolv::engine
