// PulseStream, playback side: the server's requests, the pump and the period timer that wake the
// client, released frames sent on, and the sink's progress readings behind the queue on the server.

#include "platform/host/pulse/streams/pulse_stream.h"

#include "platform/host/pulse/connection/pulse_served_loop.h"
#include "platform/host/pulse/streams/pulse_stream_callbacks.h"
#include "platform/host/pulse/streams/pulse_stream_time.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace zolv::platform::host {

namespace {

// A playing stream's sink progress is read from the server this often (see readingDue).
constexpr qint64 kReadingIntervalNs = 20 * 1000 * 1000;
// Frames queued while the server holds a period and this much more wait for the stream's next
// wake (see releaseCanWait): slack for that wake coming late on a busy machine.
constexpr qint64 kReleaseWaitSlackNs = 10 * 1000 * 1000;
// The server's usual spacing of its requests follows each new one by this fraction (1 / weight).
constexpr qint64 kRequestSpacingWeight = 32;

} // namespace

void PulseStream::stopPump()
{
    if (!m_pump)
        return;
    m_connection->api()->time_free(m_pump);
    m_pump = nullptr;
}

std::uint64_t PulseStream::periodMicroseconds() const
{
    return m_rate == 0 ? PA_USEC_PER_MSEC : std::uint64_t(m_periodFrames) * PA_USEC_PER_SEC / m_rate;
}

void PulseStream::requested(bool serverAsked)
{
    sendQueued();
    noteServerTime();
    signalEvent();
    if (running() && readingDue())
        askReading();
    // A request stands for this period's wake. The sink's next request is due a period from here,
    // so after one the client's timer and the pump wait half a period more and fire only when that
    // request does not come: aimed at the request itself, they fired just before it, and both woke
    // the client in one period (the pump in most periods of a sink whose block is a little longer
    // than the period). Once a request is missing the pump wakes the client every period, as an
    // endpoint's event would; the timer keeps its half period (a sink whose block is a little
    // longer than the period then wakes its client a little less often than once a period: the
    // device paths keep such a client two periods ahead while they wait).
    if (m_periodTimer && running())
        rearmPeriodTimer(periodMicroseconds() * 3 / 2);
    else if (m_pump)
        pa_context_rttime_restart(m_connection->context(), m_pump,
                                  pa_rtclock_now() + (serverAsked ? periodMicroseconds() * 3 / 2 : periodMicroseconds()));
}

void PulseStream::serverRequested()
{
    // The server asks as its sink reads, at a spacing of its own (its sink's block, or its graph's
    // cycle): a request that comes later than that is the server held up (its main thread, which
    // takes the client's frames in, while the sink reads on), or this thread. How much later goes
    // to the device path, which learns from it when the sink then ran dry. The spacing is an
    // average that such a wait moves by little.
    const qint64 now = nowNanoseconds(m_clock);
    if (running() && m_lastRequestNs != 0 && now > m_lastRequestNs && m_rate != 0) {
        const qint64 wait = now - m_lastRequestNs;
        if (m_requestSpacingNs == 0)
            m_requestSpacingNs = wait;
        const qint64 late = wait - m_requestSpacingNs;
        if (late > 0) {
            const qint64 frames = std::min<qint64>(late * qint64(m_rate) / kNanosecondsPerSecond, qint64(UINT32_MAX));
            std::uint32_t longest = m_longestRequestDelay.load(std::memory_order_acquire);
            while (std::uint32_t(frames) > longest
                   && !m_longestRequestDelay.compare_exchange_weak(longest, std::uint32_t(frames), std::memory_order_acq_rel)) {
            }
        }
        m_requestSpacingNs += (std::min(wait, 2 * m_requestSpacingNs) - m_requestSpacingNs) / kRequestSpacingWeight;
    }
    m_lastRequestNs = running() ? now : 0;
    requested(true);
}

void PulseStream::rearmPeriodTimer(std::uint64_t firstMicroseconds)
{
    m_periodTimer->armPeriodic(qint64(firstMicroseconds) * k100nsPerMicrosecond,
                               qint64(periodMicroseconds()) * k100nsPerMicrosecond);
}

WaitHandle *PulseStream::takePeriodTimer()
{
    if (!m_stream)
        return nullptr;
    // A served stream's periods are paced on its own thread's loop already.
    if (m_connection->served())
        return m_connection->servedLoop();
    if (isCapture())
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
        clearSinkProgress();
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

void PulseStream::releaseDue()
{
    m_connection->api()->defer_enable(m_releaseDue, 0);
    sendQueued();
}

void PulseStream::released()
{
    m_released.reset();
    sendQueued();
}

void PulseStream::wakeIdleNullSink()
{
    // A null sink that plays nothing renders two seconds of silence at a time and takes a new
    // stream's latency only at the end of that block, so the stream's first request would come up
    // to two seconds late. Where this stream is the sink's only one, a suspend and resume makes the
    // sink start over at once, at the stream's latency; nobody else plays there to notice.
    // PipeWire's null sinks follow the graph's clock and render no such block; there a suspend
    // leaves every recorder of the sink's monitor with silence for good (pipewire-pulse 0.3.65),
    // a program that recorded it before this stream came included.
    if (isCapture() || !m_device.nullSink || m_connection->onPipeWire())
        return;
    const std::uint32_t own = pa_stream_get_index(m_stream);
    for (const PulseClientStream &stream : m_connection->clientStreams())
        if (stream.isPlayback && stream.deviceIndex == m_device.index && stream.index != own)
            return;
    forgetOperation(pa_context_suspend_sink_by_index(m_connection->context(), m_device.index, 1, nullptr, nullptr));
    forgetOperation(pa_context_suspend_sink_by_index(m_connection->context(), m_device.index, 0, nullptr, nullptr));
}

std::int64_t PulseStream::sinkLatency100ns() const
{
    return isCapture() ? 0 : m_sinkLatency100ns.load(std::memory_order_acquire);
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
    // A served stream's device thread runs its connection: its next wait sends them, before it
    // polls (the loop is idle now: no wake is written).
    if (m_releaseDue) {
        m_connection->api()->defer_enable(m_releaseDue, 1);
        return true;
    }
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

void PulseStream::clearSinkProgress()
{
    m_sinkProgress.clear();
    m_sinkRate.interrupt();
    m_sinkLineSettled.store(false, std::memory_order_release);
}

void PulseStream::takeReading()
{
    const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
    if (!timing || !timing->playing || timing->read_index_corrupt) {
        clearSinkProgress();
        return;
    }
    const auto age = qint64(pa_timeval_age(&timing->timestamp)) * (kNanosecondsPerSecond / qint64(PA_USEC_PER_SEC));
    const auto held = std::int64_t(microsecondsToFrames(timing->sink_usec, m_rate));
    const std::int64_t played = std::int64_t(timing->read_index / m_blockAlign) - held;
    const qint64 readAt = nowNanoseconds(m_clock) - age;
    m_sinkProgress.add(played, readAt);
    m_sinkRate.add(played, readAt);
    m_sinkLineSettled.store(m_sinkProgress.settled(), std::memory_order_release);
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

} // namespace zolv::platform::host
