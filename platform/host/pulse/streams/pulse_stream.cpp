#include "platform/host/pulse/streams/pulse_stream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <unistd.h>
#include <array>

namespace zolv::platform::host {

namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr const char *kStreamName = "Zolv";
constexpr std::array<std::uint8_t, 4096> kSilence{};
constexpr std::int64_t k100nsPerMicrosecond = 10;
// A null sink whose monitor is this far ahead when a record stream connects is started over.
constexpr pa_usec_t kNullSinkAheadLimitUsec = 50 * PA_USEC_PER_MSEC;
// A playback stream's target length in periods (see connect).
constexpr std::uint32_t kPlaybackTargetPeriods = 4;
// A playing stream's sink progress is read from the server this often (see readingDue).
constexpr qint64 kReadingIntervalNs = 20 * 1000 * 1000;
// Frames queued while the server holds a period and this much more wait for the stream's next
// wake (see releaseCanWait): slack for that wake coming late on a busy machine.
constexpr qint64 kReleaseWaitSlackNs = 10 * 1000 * 1000;

// The source a record stream on `source` reads in the end: the source itself, or the end of its
// filters' master chain (a remap over a sink's monitor names that monitor as its master). A sink's
// monitor names its sink as master, where the chain ends.
std::string monitorUnderFilters(const std::vector<PulseDevice> &devices, const PulseDevice &source)
{
    constexpr int kMaxFilterDepth = 4;
    const auto isMonitor = [&devices](const std::string &name) {
        return std::any_of(devices.begin(), devices.end(),
                           [&name](const PulseDevice &device) { return device.isSink && device.monitorName == name; });
    };
    std::string name = source.serverName;
    std::string master = source.facts.masterDevice;
    for (int depth = 0; depth < kMaxFilterDepth && !master.empty() && !isMonitor(name); ++depth) {
        const auto next = std::find_if(devices.begin(), devices.end(), [&master](const PulseDevice &device) {
            return !device.isSink && device.serverName == master;
        });
        if (next == devices.end())
            break;
        name = master;
        master = next->facts.masterDevice;
    }
    return name;
}

PulseStream &streamOf(void *userdata)
{
    return *static_cast<PulseStream *>(userdata);
}

void onStreamState(pa_stream *, void *userdata)
{
    streamOf(userdata).stateChanged();
}

void onWritable(pa_stream *, std::size_t, void *userdata)
{
    streamOf(userdata).requested();
}

void onReleased(pa_mainloop_api *, pa_io_event *, int, pa_io_event_flags_t, void *userdata)
{
    streamOf(userdata).released();
}

void onReadable(pa_stream *, std::size_t, void *userdata)
{
    streamOf(userdata).readable();
}

void onTimingUpdate(pa_stream *, void *userdata)
{
    streamOf(userdata).timingUpdated();
}

void onTimingReceived(pa_stream *, int, void *userdata)
{
    streamOf(userdata).connection()->wakeWaiters();
}

void onReadingAnswered(pa_stream *, int, void *userdata)
{
    streamOf(userdata).readingAnswered();
}

void onUnderflow(pa_stream *, void *userdata)
{
    streamOf(userdata).underflowed();
}

void onPumpDue(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata)
{
    streamOf(userdata).pump();
}

qint64 nowNanoseconds(const Clock &clock)
{
    return qpcNanosecondsBetween(clock, 0, clock.qpc());
}

std::int64_t framesTo100ns(std::uint64_t frames, std::uint32_t rate)
{
    return rate == 0 ? 0 : std::int64_t(frames * 10000000 / rate);
}

std::uint64_t microsecondsToFrames(pa_usec_t microseconds, std::uint32_t rate)
{
    return std::uint64_t(microseconds) * rate / PA_USEC_PER_SEC;
}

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

void detach(pa_stream *stream)
{
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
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
        pa_threaded_mainloop_get_api(m_connection->mainLoop())->io_free(m_releaseWatch);
    detach(m_stream);
    m_stream = nullptr;
}

void PulseStream::stopPump()
{
    if (!m_pump)
        return;
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_connection->mainLoop());
    api->time_free(m_pump);
    m_pump = nullptr;
}

std::uint64_t PulseStream::periodMicroseconds() const
{
    return m_rate == 0 ? PA_USEC_PER_MSEC : std::uint64_t(m_periodFrames) * PA_USEC_PER_SEC / m_rate;
}

void PulseStream::requested()
{
    sendQueued();
    noteServerTime();
    signalEvent();
    if (running() && readingDue())
        askReading();
    // A request stands for this period's wake: the pump waits a whole period from here. The sink's
    // next request is due a period from here too, so the client's timer waits half a period more
    // and fires only when that request does not come: aimed at the request itself, it fired just
    // before it, and both woke the client in one period. (A sink whose block is a little longer
    // than the period then wakes its client a little less often than once a period: the device
    // paths keep such a client two periods ahead while they wait.)
    if (m_periodTimer && running())
        rearmPeriodTimer(periodMicroseconds() * 3 / 2);
    else if (m_pump)
        pa_context_rttime_restart(m_connection->context(), m_pump, pa_rtclock_now() + periodMicroseconds());
}

void PulseStream::rearmPeriodTimer(std::uint64_t firstMicroseconds)
{
    m_periodTimer->armPeriodic(qint64(firstMicroseconds) * k100nsPerMicrosecond,
                               qint64(periodMicroseconds()) * k100nsPerMicrosecond);
}

WaitHandle *PulseStream::takePeriodTimer()
{
    if (!m_stream || isCapture())
        return nullptr;
    const PulseConnection::Lock lock(*m_connection);
    if (!m_periodTimer) {
        auto timer = std::make_unique<WaitableTimer>();
        if (!timer->isValid())
            return nullptr;
        m_periodTimer = std::move(timer);
    }
    if (running()) {
        stopPump();
        rearmPeriodTimer(periodMicroseconds());
    }
    return m_periodTimer.get();
}

bool PulseStream::readingDue() const
{
    // The sink's progress is a line through the readings, carried on by the clock in between, so
    // a reading is asked for when the line has none yet or the newest one has aged, one at a time.
    // The library's own timing updates back off to one in seconds. A stream that waits for a
    // prebuffer after every underrun is started by the newest reading's "playing" (sendQueued):
    // it reads every period.
    if (m_readingAsked)
        return false;
    const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
    return m_prebuffered || !timing || timing->write_index_corrupt || m_sinkProgress.empty()
        || nowNanoseconds(m_clock) - m_newestReadingNs >= kReadingIntervalNs;
}

void PulseStream::readingAnswered()
{
    m_readingAsked = false;
}

void PulseStream::underflowed()
{
    m_serverUnderflows.fetch_add(1, std::memory_order_acq_rel);
    // A stream without a prebuffer plays on: its sink reads silence in the missing frames' place
    // at its own pace, so the line through the readings still holds, and the reading asked for now
    // says whether the sink is still ahead of what was sent since (takeReading). A prebuffering
    // server stopped the stream and waits for its prebuffer: the sink takes nothing until then, and
    // the line starts over from that reading.
    if (m_prebuffered)
        m_sinkProgress.clear();
    if (running() && !m_readingAsked)
        askReading();
}

void PulseStream::restartAtReadIndex()
{
    m_writeAtReadIndex = true;
    m_sinkTaken.store(m_ring.totalRead() / m_blockAlign, nowNanoseconds(m_clock));
}

void PulseStream::askReading()
{
    dropReading();
    m_reading = pa_stream_update_timing_info(m_stream, onReadingAnswered, this);
    m_readingAsked = m_reading != nullptr;
}

void PulseStream::dropReading()
{
    if (!m_reading)
        return;
    if (pa_operation_get_state(m_reading) == PA_OPERATION_RUNNING)
        pa_operation_cancel(m_reading);
    pa_operation_unref(m_reading);
    m_reading = nullptr;
}

void PulseStream::pump()
{
    // The server asks once for the room it has and not again until it has played what it got; a
    // request the client left partly unanswered is not repeated for a long while, and a device
    // thread that had little to write then would hardly hear from the stream again. So a period
    // without a request wakes the client all the same while the sink plays or the server has
    // room, as an endpoint's event fires every period whether the client wrote or not. (A sink
    // still sleeping out a long block it rendered while idle gives the client no reason to wake.)
    if (running() && (m_sinkTaking.load(std::memory_order_acquire) || pa_stream_writable_size(m_stream) >= m_blockAlign)) {
        requested();
        return;
    }
    if (running())
        sendQueued(); // frames a release left for this wake (see releaseCanWait)
    pa_context_rttime_restart(m_connection->context(), m_pump, pa_rtclock_now() + periodMicroseconds());
}

void PulseStream::released()
{
    m_released.reset();
    sendQueued();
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
    const SinkAhead sinkAhead = readNullSinkAhead();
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
        detach(m_stream);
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
    meetNullSinkAhead(sinkAhead);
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
    if (!isCapture() && m_released.isOpen()) {
        pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_connection->mainLoop());
        m_releaseWatch = api->io_new(api, m_released.descriptor(), PA_IO_EVENT_INPUT, onReleased, this);
    }
    return S_OK;
}

void PulseStream::wakeIdleNullSink()
{
    // A null sink that plays nothing renders two seconds of silence at a time and takes a new
    // stream's latency only at the end of that block, so the stream's first request would come up
    // to two seconds late. Where this stream is the sink's only one, a suspend and resume makes the
    // sink start over at once, at the stream's latency; nobody else plays there to notice.
    if (isCapture() || !m_device.nullSink)
        return;
    const std::uint32_t own = pa_stream_get_index(m_stream);
    for (const PulseClientStream &stream : m_connection->clientStreams())
        if (stream.isPlayback && stream.deviceIndex == m_device.index && stream.index != own)
            return;
    forgetOperation(pa_context_suspend_sink_by_index(m_connection->context(), m_device.index, 1, nullptr, nullptr));
    forgetOperation(pa_context_suspend_sink_by_index(m_connection->context(), m_device.index, 0, nullptr, nullptr));
}

PulseStream::SinkAhead PulseStream::readNullSinkAhead()
{
    // Read before the stream connects: the sink's configured latency is then what its players (and
    // other recorders) ask, not yet this stream's.
    SinkAhead found;
    if (!isCapture())
        return found;
    const std::vector<PulseDevice> devices = m_connection->devices();
    const std::string monitor = monitorUnderFilters(devices, m_device);
    const auto sink = std::find_if(devices.begin(), devices.end(), [&monitor](const PulseDevice &device) {
        return device.isSink && device.nullSink && device.monitorName == monitor;
    });
    if (sink == devices.end())
        return found;
    found.sinkIndex = sink->index;
    found.onMonitor = monitor == m_device.serverName;
    // The stream on the monitor itself reads how far the sink is ahead once connected.
    if (found.onMonitor)
        return found;
    struct Reading {
        PulseConnection *connection = nullptr;
        pa_usec_t latency = 0;
        pa_usec_t configured = 0;
    } reading{m_connection.get()};
    const auto onSink = [](pa_context *, const pa_sink_info *info, int end, void *userdata) {
        auto &into = *static_cast<Reading *>(userdata);
        if (end == 0 && info) {
            into.latency = info->latency;
            into.configured = info->configured_latency;
        } else {
            into.connection->wakeWaiters();
        }
    };
    pa_operation *operation = pa_context_get_sink_info_by_index(m_connection->context(), sink->index, onSink, &reading);
    if (!operation)
        return found;
    m_connection->waitUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                            kConnectTimeoutMs);
    // An answer that did not come in time must not write into this frame later.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        pa_operation_cancel(operation);
        reading = Reading{};
    }
    pa_operation_unref(operation);
    found.aheadUsec = reading.latency;
    found.configuredUsec = reading.configured;
    found.readAtNs = nowNanoseconds(m_clock);
    return found;
}

void PulseStream::meetNullSinkAhead(const SinkAhead &sink)
{
    // A null sink renders a whole block of its latency at once, ahead of the clock, and what its
    // monitor carries arrives with that block. It takes the lower latency a new record stream asks
    // for only once it has slept through the block it rendered last, so the stream's first frame
    // could come up to two seconds late (a player asking for a long latency makes such blocks, an
    // idle sink blocks of two seconds). A filter source (a remap) over the monitor passes the lower
    // latency on to it and waits for the same block.
    m_firstPacketDueNs = 0;
    if (sink.sinkIndex == PA_INVALID_INDEX)
        return;
    std::uint64_t ahead = sink.aheadUsec;
    qint64 readAt = sink.readAtNs;
    if (sink.onMonitor) {
        const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
        ahead = timing ? timing->sink_usec : 0;
        readAt = nowNanoseconds(m_clock);
    }
    if (ahead == 0)
        return;
    const std::vector<PulseClientStream> streams = m_connection->clientStreams();
    const auto ownPid = std::uint32_t(::getpid());
    const auto playsThere = [&](bool own) {
        return std::any_of(streams.begin(), streams.end(), [&](const PulseClientStream &stream) {
            return stream.isPlayback && stream.deviceIndex == sink.sinkIndex && (stream.pid == ownPid) == own;
        });
    };
    // A sink this program plays on (a virtual endpoint, a device it stands for) is never suspended
    // under its own streams. Otherwise a suspend and resume makes a sink far ahead start over at
    // once, in blocks of the stream's latency: on the monitor itself always, as it always was;
    // through a filter only while the block it sleeps through is longer than its players ask for,
    // so planned before any of them came (the silence of an idle sink): they have not been heard
    // yet and are heard at once. A block that holds their sound is left to play out, since starting
    // over would take their next block a whole block early, a jump in what they play.
    const bool blockBeforePlayers = playsThere(false) && ahead > sink.configuredUsec + kNullSinkAheadLimitUsec;
    if (ahead > kNullSinkAheadLimitUsec && !playsThere(true) && (sink.onMonitor || blockBeforePlayers)) {
        forgetOperation(pa_context_suspend_sink_by_index(m_connection->context(), sink.sinkIndex, 1, nullptr, nullptr));
        forgetOperation(pa_context_suspend_sink_by_index(m_connection->context(), sink.sinkIndex, 0, nullptr, nullptr));
        return;
    }
    // The stream says when its first packet is due instead.
    m_firstPacketDueNs = readAt + qint64(ahead) * 1000;
}

std::int64_t PulseStream::firstPacketWait100ns() const
{
    if (m_firstPacketDueNs == 0 || lastDeliveryNs() != 0)
        return 0;
    return std::max<qint64>(m_firstPacketDueNs - nowNanoseconds(m_clock), 0) / kNanosecondsPer100ns;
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

std::int64_t PulseStream::sinkLatency100ns() const
{
    return isCapture() ? 0 : m_sinkLatency100ns.load(std::memory_order_acquire);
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
    m_sinkProgress.clear();
    m_writeAtReadIndex = false;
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
        m_sinkProgress.clear();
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

bool PulseStream::queue(const std::uint8_t *data, std::uint32_t frames)
{
    const std::size_t bytes = std::size_t(frames) * m_blockAlign;
    if (m_ring.writable() < bytes)
        return false;
    // Frames that already wait for the stream's next wake do not wait a second period: a
    // timer-paced stream's next wake may be the client's own, which sends nothing.
    const bool alreadyWaiting = m_ring.readable() > 0;
    m_ring.write(data, bytes);
    if (!alreadyWaiting && releaseCanWait())
        return true;
    // An eventfd write: no lock, no allocation, never blocks.
    m_released.set();
    m_releaseWakes.store(m_releaseWakes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}

bool PulseStream::releaseCanWait() const
{
    // The stream wakes at least once a period while it runs (a request or the pump; a timer-paced
    // one a request or the client's next release), and each wake sends the whole ring. A server that still holds a period and some slack beyond what its
    // sink has read plays on until then, so waking the library's thread once more for these
    // frames buys nothing: the delay is what is queued, not when it crosses to the server. Only
    // while the sink's progress line runs (without it the server's part is not known), and never
    // for a stream the server starts on writes.
    if (!running() || m_prebuffered || !m_sinkTaking.load(std::memory_order_acquire))
        return false;
    const std::uint64_t taken = carriedForward(m_sinkTaken, nowNanoseconds(m_clock));
    const std::uint64_t sent = m_ring.totalRead() / m_blockAlign;
    const std::uint64_t held = sent - std::min(taken, sent);
    const auto slackFrames = std::uint64_t(kReleaseWaitSlackNs * qint64(m_rate) / kNanosecondsPerSecond);
    return held >= std::uint64_t(m_periodFrames) + slackFrames;
}

void PulseStream::peekCaptured(std::uint8_t *data, std::uint32_t frames) const
{
    m_ring.peek(data, std::size_t(frames) * m_blockAlign);
}

void PulseStream::consumeCaptured(std::uint32_t frames)
{
    m_ring.skip(std::size_t(frames) * m_blockAlign);
    m_consumedFrames += frames;
}

qint64 PulseStream::lastDeliveryNs() const
{
    std::uint64_t frames = 0;
    qint64 nanoseconds = 0;
    m_arrival.load(frames, nanoseconds);
    return frames ? nanoseconds : 0;
}

qint64 PulseStream::nowNs() const
{
    return nowNanoseconds(m_clock);
}

std::uint64_t PulseStream::captureTime100ns(std::uint64_t position) const
{
    std::uint64_t frames = 0;
    qint64 nanoseconds = 0;
    m_arrival.load(frames, nanoseconds);
    const auto behind = qint64(frames) - qint64(position);
    const qint64 at = nanoseconds - (m_rate ? behind * kNanosecondsPerSecond / qint64(m_rate) : 0);
    return std::uint64_t(std::max<qint64>(0, at) / kNanosecondsPer100ns);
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

std::uint32_t PulseStream::queuedFrames() const
{
    // Read in this order, each count never ahead of the one read after it: what the sink took
    // never passes what was sent, nor what was sent what was written.
    const qint64 now = nowNanoseconds(m_clock);
    const std::uint64_t taken = carriedForward(m_sinkTaken, now, m_sinkTaking.load(std::memory_order_acquire));
    const std::uint64_t sent = m_ring.totalRead() / m_blockAlign;
    const std::uint64_t written = m_ring.totalWritten() / m_blockAlign;
    return std::uint32_t(std::min<std::uint64_t>(written - std::min(taken, sent), m_bufferFrames));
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

void PulseStream::sendQueued()
{
    // All of it, whatever the server asked for: the client's padding, not the server's requests,
    // sets how much is queued (the server takes up to its maximum length).
    std::size_t wanted = m_ring.readable();
    wanted -= wanted % m_blockAlign;
    const bool writes = wanted > 0;
    while (wanted > 0) {
        void *data = nullptr;
        std::size_t size = wanted;
        if (pa_stream_begin_write(m_stream, &data, &size) < 0 || !data)
            break;
        size = std::min(size, wanted);
        size -= size % m_blockAlign;
        if (size == 0) {
            pa_stream_cancel_write(m_stream);
            break;
        }
        // After the sink ran past the stream, the first frames go where it reads next: the server
        // holds nothing before them, so what it has taken is all that was sent until now.
        const bool atReadIndex = m_writeAtReadIndex;
        if (atReadIndex) {
            m_sinkTaken.store(m_ring.totalRead() / m_blockAlign, nowNanoseconds(m_clock));
            m_writeAtReadIndex = false;
        }
        m_ring.read(data, size);
        pa_stream_write(m_stream, data, size, nullptr, 0, atReadIndex ? PA_SEEK_RELATIVE_ON_READ : PA_SEEK_RELATIVE);
        wanted -= size;
    }
    // A prebuffering server starts on what it holds, as one without a prebuffer would: a write
    // starts it while the newest timing info says it does not play (it waits for its prebuffer
    // after the start and after every underrun). The server takes the trigger after the frames
    // written before it. Only then: each trigger also makes the sink rewind what it rendered ahead.
    if (writes && m_prebuffered && running()) {
        const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
        if (!timing || !timing->playing)
            forgetOperation(pa_stream_trigger(m_stream, nullptr, nullptr));
    }
    noteServerQueue();
}

void PulseStream::readable()
{
    while (pa_stream_readable_size(m_stream) > 0) {
        const void *data = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(m_stream, &data, &size) < 0 || size == 0)
            break;
        std::size_t kept = 0;
        if (data) {
            kept = m_ring.write(data, size);
        } else {
            // A hole in the server's record: silence in its place.
            while (kept < size) {
                const std::size_t written = m_ring.write(kSilence.data(), std::min(kSilence.size(), size - kept));
                if (written == 0)
                    break;
                kept += written;
            }
        }
        m_producedFrames += size / m_blockAlign;
        if (kept < size)
            m_droppedFrames.fetch_add((size - kept) / m_blockAlign, std::memory_order_acq_rel);
        pa_stream_drop(m_stream);
    }
    m_arrival.store(m_producedFrames, nowNanoseconds(m_clock));
    noteServerTime();
    if (capturedFrames() >= m_periodFrames)
        signalEvent();
}

void PulseStream::takeReading()
{
    const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
    if (!timing || !timing->playing || timing->read_index_corrupt) {
        m_sinkProgress.clear();
        return;
    }
    const auto age = qint64(pa_timeval_age(&timing->timestamp)) * (kNanosecondsPerSecond / qint64(PA_USEC_PER_SEC));
    const auto held = std::int64_t(microsecondsToFrames(timing->sink_usec, m_rate));
    m_sinkProgress.add(timing->read_index / m_blockAlign - held, nowNanoseconds(m_clock) - age);
    // The sink has read past everything sent, the frames still on their way included (the library
    // counts them into the write index): those would land behind its read index, where it no
    // longer looks, and so would every frame after them. The next write goes to the read index.
    if (!m_prebuffered && !timing->write_index_corrupt && timing->read_index > timing->write_index && !m_writeAtReadIndex)
        restartAtReadIndex();
}

void PulseStream::noteServerQueue()
{
    // The server's queue is what was written less what its sink has read, and the sink reads up
    // to its latency ahead of what it plays: written less played less the sink's latency is what
    // is left for its next block. (The server's requests say only how much it wanted at its last
    // request, which swings by a request at a time; a padding read from them made the output's
    // delay wander.)
    const qint64 now = nowNanoseconds(m_clock);
    if (m_writeAtReadIndex) {
        // The sink ran past the stream and plays on: nothing sent is left on the server.
        m_sinkTaking.store(true, std::memory_order_release);
        m_sinkTaken.store(m_ring.totalRead() / m_blockAlign, now);
        return;
    }
    const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
    if (!timing || timing->write_index_corrupt)
        return; // no timing info yet, or a flush or a write at the read index made it stale: the
                // newest reading carries on
    const bool taking = timing->playing && !m_sinkProgress.empty();
    std::int64_t read = 0;
    if (taking)
        read = m_sinkProgress.at(now) + std::int64_t(microsecondsToFrames(timing->configured_sink_usec, m_rate));
    else if (!timing->read_index_corrupt)
        read = timing->read_index / m_blockAlign; // a sink that takes nothing leaves the queue as it stands
    else
        return;
    const std::int64_t written = timing->write_index / m_blockAlign;
    const auto unread = std::uint64_t(std::max<std::int64_t>(written - read, 0));
    const std::uint64_t sent = m_ring.totalRead() / m_blockAlign;
    m_sinkTaking.store(taking, std::memory_order_release);
    m_sinkTaken.store(sent - std::min(unread, sent), now);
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
    if (Event *event = m_event.load(std::memory_order_acquire))
        event->set();
}

} // namespace zolv::platform::host
