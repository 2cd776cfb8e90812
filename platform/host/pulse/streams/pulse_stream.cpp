// PulseStream: what both sides share: the server stream's connect and end, start, stop, reset and
// the event, its state and timing callbacks, the position and the latency.

#include "platform/host/pulse/streams/pulse_stream.h"

#include "platform/host/pulse/streams/pulse_stream_callbacks.h"
#include "platform/host/pulse/streams/pulse_stream_time.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace zolv::platform::host {

namespace {

constexpr const char *kStreamName = "Zolv";
// A playback stream's target length in periods (see connect).
constexpr std::uint32_t kPlaybackTargetPeriods = 4;

// A stream given up while the server had not answered its creation yet: the server still creates
// it once it answers, and a stream freed now would never be told so, leaving it on the device until
// the connection ends. It is kept until its creation is answered and then disconnected.
void finishAbandonedStream(pa_stream *stream, void *)
{
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        pa_stream_disconnect(stream);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        break;
    default:
        break;
    }
}

// On a served connection, which goes with its one user, the server ends a stream it was still
// creating when the connection goes.
void detach(pa_stream *stream, bool served)
{
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    if (!served && pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        pa_stream_set_state_callback(stream, finishAbandonedStream, nullptr);
        return;
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

} // namespace

void FrameAnchor::store(std::uint64_t frames, qint64 nanoseconds)
{
    const std::uint32_t sequence = m_sequence.load(std::memory_order_relaxed);
    m_sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    m_frames.store(frames, std::memory_order_relaxed);
    m_nanoseconds.store(nanoseconds, std::memory_order_relaxed);
    m_sequence.store(sequence + 2, std::memory_order_release);
}

void FrameAnchor::load(std::uint64_t &frames, qint64 &nanoseconds) const
{
    for (;;) {
        const std::uint32_t before = m_sequence.load(std::memory_order_acquire);
        frames = m_frames.load(std::memory_order_relaxed);
        nanoseconds = m_nanoseconds.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && m_sequence.load(std::memory_order_relaxed) == before)
            return;
    }
}

PulseStream::PulseStream(std::shared_ptr<PulseConnection> connection, PulseDevice device, const Clock &clock)
    : m_connection(std::move(connection))
    , m_device(std::move(device))
    , m_clock(clock)
{
}

PulseStream::~PulseStream()
{
    if (!m_stream)
        return;
    const PulseConnection::Lock lock(*m_connection);
    stopPump();
    dropReading();
    if (m_releaseWatch)
        m_connection->api()->io_free(m_releaseWatch);
    if (m_releaseDue)
        m_connection->api()->defer_free(m_releaseDue);
    detach(m_stream, m_connection->served());
    m_stream = nullptr;
}

HRESULT PulseStream::connect(const WAVEFORMATEX &format, std::uint32_t periodFrames, std::uint32_t bufferFrames)
{
    if (m_stream)
        return AUDCLNT_E_ALREADY_INITIALIZED;
    const PulseConnection::Lock lock(*m_connection);
    if (!m_connection->alive())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    const bool isFloat = isFloatFormat(format);
    const pa_sample_spec spec{isFloat ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE, format.nSamplesPerSec,
                              std::uint8_t(format.nChannels)};
    pa_channel_map map;
    if (m_device.channelPositions.size() == format.nChannels) {
        map.channels = std::uint8_t(format.nChannels);
        for (std::size_t channel = 0; channel < m_device.channelPositions.size(); ++channel)
            map.map[channel] = pa_channel_position_t(m_device.channelPositions[channel]);
    } else {
        pa_channel_map_init_extend(&map, format.nChannels, PA_CHANNEL_MAP_DEFAULT);
    }
    m_rate = format.nSamplesPerSec;
    m_blockAlign = format.nBlockAlign;
    m_periodFrames = periodFrames;
    m_bufferFrames = bufferFrames;
    m_ring.reset(std::size_t(bufferFrames) * m_blockAlign);
    m_sinkProgress.reset(m_rate);
    m_sinkRate.reset(m_rate);
    m_stream = pa_stream_new(m_connection->context(), kStreamName, &spec, &map);
    if (!m_stream)
        return AUDCLNT_E_ENDPOINT_CREATE_FAILED;
    pa_stream_set_state_callback(m_stream, onStreamState, this);
    pa_stream_set_latency_update_callback(m_stream, onTimingUpdate, this);
    if (isCapture()) {
        pa_stream_set_read_callback(m_stream, onReadable, this);
    } else {
        pa_stream_set_write_callback(m_stream, onWritable, this);
        pa_stream_set_underflow_callback(m_stream, onUnderflow, this);
    }

    const std::uint32_t periodBytes = periodFrames * m_blockAlign;
    pa_buffer_attr attributes;
    attributes.maxlength = std::uint32_t(-1);
    // With an adjusted latency the server splits the target length into the sink's latency and the
    // stream's own queue, less two minimum requests of headroom: a target of four periods gives the
    // sink one period of latency of its own, as a device's period. (A target of one period left the
    // sink none, and a null sink then stalled.)
    attributes.tlength = kPlaybackTargetPeriods * periodBytes;
    attributes.prebuf = 0; // plays on (silence) when the ring runs dry, as a device does
    attributes.minreq = periodBytes;
    // A record stream's fragment of one period is what its source delivers at a time.
    attributes.fragsize = periodBytes;
    // Never moved to another device: a stream whose device goes fails, as an endpoint stream does.
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING
                                         | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    if (isCapture() && m_monitoredPlayback != PA_INVALID_INDEX)
        pa_stream_set_monitor_stream(m_stream, m_monitoredPlayback);
    const NullSinkUnder sinkUnder = findNullSinkUnder();
    const char *deviceName = m_device.serverName.c_str();
    const int connected = isCapture() ? pa_stream_connect_record(m_stream, deviceName, &attributes, flags)
                                      : pa_stream_connect_playback(m_stream, deviceName, &attributes, flags, nullptr, nullptr);
    if (connected >= 0)
        m_connection->waitUntil([this] { return pa_stream_get_state(m_stream) != PA_STREAM_CREATING; }, kConnectTimeoutMs);
    if (connected < 0 || pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        const int code = pa_context_errno(m_connection->context());
        // Still being created when the wait ran out: the server does not answer, as a stopped audio
        // service would not; that passes once it answers again.
        const bool unanswered = connected >= 0 && pa_stream_get_state(m_stream) == PA_STREAM_CREATING;
        detach(m_stream, m_connection->served());
        m_stream = nullptr;
        if (unanswered && m_connection->alive())
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        if (!m_connection->alive() || code == PA_ERR_NOENTITY || code == PA_ERR_KILLED)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        return AUDCLNT_E_ENDPOINT_CREATE_FAILED;
    }
    m_serverLatency100ns.store(0, std::memory_order_release);
    m_sinkLatency100ns.store(0, std::memory_order_release);
    m_playbackLatency.store(0, 0);
    m_connectLatency100ns = connectLatency100ns();
    meetNullSinkAhead(sinkUnder);
    if (const pa_buffer_attr *granted = pa_stream_get_buffer_attr(m_stream)) {
        if (!isCapture()) {
            // The endpoint buffer holds the server's own queue besides the ring, as a device's
            // buffer holds what it has not played yet. Lock held: no callback runs.
            m_bufferFrames = bufferFrames + granted->tlength / m_blockAlign;
            m_ring.reset(std::size_t(m_bufferFrames) * m_blockAlign);
            // No prebuffer was asked for, but a latency set in the environment for every client
            // (PULSE_LATENCY_MSEC) replaces the attributes with the server's defaults, whose
            // prebuffer is most of the target length: a device path keeping a few periods queued
            // would never hear the server start. Such a stream is started by hand on every write.
            m_prebuffered = granted->prebuf != 0;
        }
    }
    wakeIdleNullSink();
    // Frames the device thread releases go to the server at once, not at the next request: the
    // sink takes a whole block when it asks, and frames still in the ring then would be missing.
    // (A served stream's device thread sends them in its next wait.)
    if (!isCapture() && m_connection->served()) {
        pa_mainloop_api *api = m_connection->api();
        m_releaseDue = api->defer_new(api, onReleaseDue, this);
        if (m_releaseDue)
            api->defer_enable(m_releaseDue, 0);
    } else if (!isCapture() && m_released.isOpen()) {
        pa_mainloop_api *api = m_connection->api();
        m_releaseWatch = api->io_new(api, m_released.descriptor(), PA_IO_EVENT_INPUT, onReleased, this);
    }
    return S_OK;
}

std::int64_t PulseStream::connectLatency100ns()
{
    // A stream that has not run has nothing queued, so the server's own latency figure for it is
    // empty: the device's configured latency stands in, and for a record stream the one fragment
    // it waits for on the server. A playback stream's queue on the server is its client's padding,
    // which a device path counts apart from the stream's latency.
    const std::int64_t fragment100ns = isCapture() ? framesTo100ns(m_periodFrames, m_rate) : 0;
    pa_operation *reading = pa_stream_update_timing_info(m_stream, onTimingReceived, this);
    if (!reading)
        return fragment100ns;
    m_connection->waitUntil([reading] { return pa_operation_get_state(reading) != PA_OPERATION_RUNNING; },
                            kConnectTimeoutMs);
    // Unanswered in time: its answer must not come to a stream that may be gone by then.
    if (pa_operation_get_state(reading) == PA_OPERATION_RUNNING)
        pa_operation_cancel(reading);
    pa_operation_unref(reading);
    const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
    if (!timing)
        return fragment100ns;
    const pa_usec_t device = isCapture() ? timing->configured_source_usec : timing->configured_sink_usec;
    return std::int64_t(device) * k100nsPerMicrosecond + fragment100ns;
}

std::int64_t PulseStream::latency100ns() const
{
    if (isCapture()) {
        const std::int64_t running = m_serverLatency100ns.load(std::memory_order_acquire);
        return running > 0 ? running : m_connectLatency100ns;
    }
    // A reading is taken just after a request was answered, at the top of the queue; between
    // readings the sink plays the queue down and the client sends more. Carried on by both, the
    // figure is the queue as it stands rather than the top of it, half a period too long on average.
    std::uint64_t anchored = 0;
    qint64 readingAt = 0;
    m_playbackLatency.load(anchored, readingAt);
    if (readingAt == 0)
        return m_connectLatency100ns;
    const qint64 now = nowNanoseconds(m_clock);
    std::int64_t frames = std::int64_t(anchored) + std::int64_t(m_ring.totalRead() / m_blockAlign);
    if (running() && m_latencyDraining.load(std::memory_order_acquire) && now > readingAt)
        frames -= (now - readingAt) * qint64(m_rate) / kNanosecondsPerSecond;
    return framesTo100ns(std::uint64_t(std::max<std::int64_t>(frames, 0)), m_rate);
}

void PulseStream::noteServerLatency()
{
    // The device's latency and what the stream has queued on the server, from the timing info:
    // what was written less what was read, carried on by the time since the reading was taken (a
    // sink reads on, a source records on). Worked out here rather than by pa_stream_get_latency,
    // whose playback time never steps back: once a sink had read ahead of the writes (an underrun,
    // a long idle block), its figure stayed at 0.
    const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
    if (!running() || !timing || timing->write_index_corrupt || timing->read_index_corrupt)
        return;
    std::int64_t queuedBytes = timing->write_index - timing->read_index;
    const auto sinceReading =
        std::int64_t(pa_usec_to_bytes(pa_timeval_age(&timing->timestamp), pa_stream_get_sample_spec(m_stream)));
    if (isCapture())
        queuedBytes += sinceReading;
    else if (timing->playing)
        queuedBytes -= sinceReading;
    const pa_usec_t device = isCapture() ? timing->source_usec : timing->sink_usec;
    const auto queued = std::uint64_t(std::max<std::int64_t>(queuedBytes, 0)) / m_blockAlign;
    if (isCapture()) {
        m_serverLatency100ns.store(std::int64_t(device) * k100nsPerMicrosecond + framesTo100ns(queued, m_rate),
                                   std::memory_order_release);
        return;
    }
    m_sinkLatency100ns.store(std::int64_t(device) * k100nsPerMicrosecond, std::memory_order_release);
    const auto frames = std::int64_t(microsecondsToFrames(device, m_rate) + queued);
    const auto sent = std::int64_t(m_ring.totalRead() / m_blockAlign);
    m_latencyDraining.store(timing->playing != 0, std::memory_order_release);
    m_playbackLatency.store(std::uint64_t(frames - sent), nowNanoseconds(m_clock));
}

HRESULT PulseStream::health() const
{
    if (m_invalid.load(std::memory_order_acquire) || !m_connection->alive())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
}

HRESULT PulseStream::start()
{
    const PulseConnection::Lock lock(*m_connection);
    if (const HRESULT hr = health(); failed(hr))
        return hr;
    forgetOperation(pa_stream_cork(m_stream, 0, nullptr, nullptr));
    reanchor(m_serverTime);
    reanchor(m_sinkTaken);
    m_lastRequestNs = 0;
    m_running.store(true, std::memory_order_release);
    if (!isCapture()) {
        if (m_prebuffered)
            forgetOperation(pa_stream_trigger(m_stream, nullptr, nullptr)); // what was queued before the start
        if (!m_pump && !m_periodTimer)
            m_pump = pa_context_rttime_new(m_connection->context(), pa_rtclock_now() + periodMicroseconds(), onPumpDue, this);
        // Frames queued before the start go out now rather than a period later.
        requested();
        if (m_periodTimer)
            rearmPeriodTimer(periodMicroseconds()); // no request stands behind this wake
    }
    return S_OK;
}

HRESULT PulseStream::stop()
{
    const PulseConnection::Lock lock(*m_connection);
    if (const HRESULT hr = health(); failed(hr))
        return hr;
    // The position and the sink's progress stand where the stream stopped.
    const qint64 now = nowNanoseconds(m_clock);
    m_serverTime.store(carriedForward(m_serverTime, now), now);
    m_sinkTaken.store(carriedForward(m_sinkTaken, now, m_sinkTaking.load(std::memory_order_acquire)), now);
    m_running.store(false, std::memory_order_release);
    clearSinkProgress();
    m_writeAtReadIndex = false;
    m_lastRequestNs = 0; // a stopped stream's requests stop with it: no wait to learn from
    stopPump();
    if (m_periodTimer)
        m_periodTimer->disarm();
    forgetOperation(pa_stream_cork(m_stream, 1, nullptr, nullptr));
    return S_OK;
}

HRESULT PulseStream::reset()
{
    const PulseConnection::Lock lock(*m_connection);
    if (const HRESULT hr = health(); failed(hr))
        return hr;
    m_ring.clear();
    if (!isCapture()) {
        // The flush empties the server's queue: nothing that passed the ring waits any longer.
        // The timing info counts the flush in once the server has answered (until then it has no
        // write index to offer).
        forgetOperation(pa_stream_flush(m_stream, nullptr, nullptr));
        clearSinkProgress();
        m_writeAtReadIndex = false;
        m_playbackLatency.store(0, 0); // the next reading counts the flush in
        m_sinkTaken.store(m_ring.totalRead() / m_blockAlign, nowNanoseconds(m_clock));
    }
    return S_OK;
}

void PulseStream::setEvent(Event *event)
{
    // Under the lock, so that no callback still holds the event it replaces.
    const PulseConnection::Lock lock(*m_connection);
    m_event.store(event, std::memory_order_release);
}

std::uint64_t PulseStream::carriedForward(const FrameAnchor &anchor, qint64 now, bool advancing) const
{
    std::uint64_t frames = 0;
    qint64 anchoredAt = 0;
    anchor.load(frames, anchoredAt);
    if (advancing && running() && anchoredAt != 0 && now > anchoredAt)
        frames += std::uint64_t((now - anchoredAt) * qint64(m_rate) / kNanosecondsPerSecond);
    return frames;
}

void PulseStream::reanchor(FrameAnchor &anchor)
{
    std::uint64_t frames = 0;
    qint64 anchoredAt = 0;
    anchor.load(frames, anchoredAt);
    if (anchoredAt != 0)
        anchor.store(frames, nowNanoseconds(m_clock));
}

void PulseStream::position(std::uint64_t &frames, qint64 &nanoseconds) const
{
    nanoseconds = nowNanoseconds(m_clock);
    frames = carriedForward(m_serverTime, nanoseconds);
}

void PulseStream::stateChanged()
{
    const pa_stream_state_t state = pa_stream_get_state(m_stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        m_invalid.store(true, std::memory_order_release);
        // Wakes the device thread, whose next call then reports the loss.
        signalEvent();
    }
    m_connection->wakeWaiters();
}

void PulseStream::timingUpdated()
{
    m_newestReadingNs = nowNanoseconds(m_clock);
    noteServerTime();
    noteServerLatency();
    if (!isCapture()) {
        takeReading();
        noteServerQueue();
    }
}

void PulseStream::noteServerTime()
{
    pa_usec_t usec = 0;
    if (pa_stream_get_time(m_stream, &usec) < 0)
        return;
    m_serverTime.store(std::uint64_t(usec) * m_rate / 1000000, nowNanoseconds(m_clock));
}

void PulseStream::signalEvent()
{
    // A served stream's callbacks run on the client's own thread, in its wait: the wait returns.
    if (m_connection->served()) {
        m_connection->markServedWake();
        return;
    }
    if (Event *event = m_event.load(std::memory_order_acquire))
        event->set();
}

} // namespace zolv::platform::host