// PulseStream, record side: deliveries into the ring, the null sink under a record stream whose first
// packet it holds back, and the capture times of the frames taken.

#include "platform/host/pulse/streams/pulse_stream.h"

#include "platform/host/pulse/streams/pulse_stream_time.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <unistd.h>

namespace zolv::platform::host {

namespace {

constexpr std::array<std::uint8_t, 4096> kSilence{};
// A null sink whose monitor is this far ahead when a record stream connects is started over.
constexpr pa_usec_t kNullSinkAheadLimitUsec = 50 * PA_USEC_PER_MSEC;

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

} // namespace

PulseStream::NullSinkUnder PulseStream::findNullSinkUnder()
{
    // Read before the stream connects: the sink's configured latency is then what its players (and
    // other recorders) ask, not yet this stream's.
    NullSinkUnder found;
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
    if (!found.onMonitor)
        found.configuredUsec = nullSinkLatency(found.sinkIndex).configuredUsec;
    return found;
}

PulseStream::NullSinkLatency PulseStream::nullSinkLatency(std::uint32_t sinkIndex)
{
    struct Reading {
        PulseConnection *connection = nullptr;
        NullSinkLatency latency;
    } reading{m_connection.get()};
    const auto onSink = [](pa_context *, const pa_sink_info *info, int end, void *userdata) {
        auto &into = *static_cast<Reading *>(userdata);
        if (end == 0 && info) {
            into.latency.aheadUsec = info->latency;
            into.latency.configuredUsec = info->configured_latency;
        } else {
            into.connection->wakeWaiters();
        }
    };
    pa_operation *operation = pa_context_get_sink_info_by_index(m_connection->context(), sinkIndex, onSink, &reading);
    if (!operation)
        return {};
    m_connection->waitUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                            kConnectTimeoutMs);
    // An answer that did not come in time must not write into this frame later.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        pa_operation_cancel(operation);
        reading.latency = {};
    }
    pa_operation_unref(operation);
    return reading.latency;
}

void PulseStream::meetNullSinkAhead(const NullSinkUnder &sink)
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
    // How far ahead the sink is, is read only now that the server has the stream: a reading taken
    // before it connected went stale when the sink started a new block in between, still planned
    // at the latency from before the stream came (two seconds when idle), and the first packet then
    // came a whole block later than that reading said. Every block the sink starts from now on is
    // planned at the stream's latency, so this reading holds.
    std::uint64_t ahead = 0;
    if (sink.onMonitor) {
        const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
        ahead = timing ? timing->sink_usec : 0;
    } else {
        ahead = nullSinkLatency(sink.sinkIndex).aheadUsec;
    }
    const qint64 readAt = nowNanoseconds(m_clock);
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

} // namespace zolv::platform::host
