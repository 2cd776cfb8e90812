#pragma once

#include "platform/host/pulse/connection/pulse_connection.h"
#include "platform/host/pulse/streams/byte_ring.h"
#include "platform/host/pulse/streams/sink_progress.h"
#include "platform/host/pulse/streams/sink_rate.h"
#include "platform/host/timing/clock.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/waitable_timer.h"
#include "platform/host/vocabulary/hresult.h"
#include "platform/host/vocabulary/wave_format.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct pa_stream;
struct pa_time_event;
struct pa_io_event;
struct pa_defer_event;

namespace zolv::platform::host {

// A frame count and the clock reading that goes with it, written by one thread and read by others
// without a lock (a sequence count guards the pair).
class FrameAnchor
{
public:
    void store(std::uint64_t frames, qint64 nanoseconds);
    void load(std::uint64_t &frames, qint64 &nanoseconds) const;

private:
    std::atomic<std::uint32_t> m_sequence{0};
    std::atomic<std::uint64_t> m_frames{0};
    std::atomic<qint64> m_nanoseconds{0};
};

// One playback or record stream on the sound server and the ring between it and the engine. The
// library's thread moves frames between the server and the ring and sets the client's event once per
// period of frames the server asked for (playback) or delivered (record); the engine's device thread
// moves frames between the ring and its buffers without ever waiting on the server. Frames a
// playback client releases wake the library's thread, which sends them on at once, unless the server
// still holds enough to play until well after the stream's next wake, which sends them then; a
// playback stream's pump wakes the client in a period without a request from the server. A client
// that takes the period timer is woken by it instead, on its own thread, so that such a period
// costs the library's thread no wake of its own.
//
// Thread use: connect, start, stop, reset, setEvent and the destructor on the thread that owns the
// client (they take the library's lock); the buffer and position calls on the device thread (no lock,
// no allocation); the callbacks on the library's thread.
//
// Defined by side: the playback side in pulse_stream_playback.cpp, the record side in
// pulse_stream_record.cpp, what both share in pulse_stream.cpp.
class PulseStream
{
public:
    PulseStream(std::shared_ptr<PulseConnection> connection, PulseDevice device, const Clock &clock);
    ~PulseStream();
    PulseStream(const PulseStream &) = delete;
    PulseStream &operator=(const PulseStream &) = delete;

    const PulseDevice &device() const { return m_device; }
    const std::shared_ptr<PulseConnection> &connection() const { return m_connection; }
    bool isCapture() const { return !m_device.isSink; }

    // Creates and connects the server stream, corked: a target length and minimum request (or a
    // fragment) of one period. A playback stream's buffer is `bufferFrames` and the queue the server
    // keeps. S_OK, AUDCLNT_E_DEVICE_INVALIDATED when the device or the server is
    // gone, AUDCLNT_E_ENDPOINT_CREATE_FAILED when the server refuses the stream.
    HRESULT connect(const WAVEFORMATEX &format, std::uint32_t periodFrames, std::uint32_t bufferFrames);
    // Record only what one client's playback stream (sink input) plays; set before connect, on a
    // stream over that sink's monitor.
    void recordOnlyPlaybackStream(std::uint32_t sinkInputIndex) { m_monitoredPlayback = sinkInputIndex; }
    bool connected() const { return m_stream != nullptr; }
    HRESULT start();
    HRESULT stop();
    HRESULT reset();
    void setEvent(Event *event);
    // Playback: hands the per-period wake from the pump to a timer the client's thread waits on
    // beside its event (see AudioClient::periodTimer); null for a record stream, before connect and
    // when the system refuses a timer. Owner thread.
    WaitHandle *takePeriodTimer();

    // S_OK while the stream and the server live, else AUDCLNT_E_DEVICE_INVALIDATED. Never waits.
    HRESULT health() const;
    bool running() const { return m_running.load(std::memory_order_acquire); }
    std::uint32_t rate() const { return m_rate; }
    std::uint32_t blockAlign() const { return m_blockAlign; }
    std::uint32_t periodFrames() const { return m_periodFrames; }
    std::uint32_t bufferFrames() const { return m_bufferFrames; }
    // The latency the server reports for the stream: its device's latency and what the stream has
    // queued on the server, from the newest timing info while the stream runs; before that, the
    // device's configured latency (and a record stream's one fragment), from a timing reading
    // taken at connect. Never waits.
    std::int64_t latency100ns() const;
    // Playback: the sink's latency at the newest timing reading while the stream runs, 0 before the
    // first and for a record stream. What a device path adds to its padding (the stream's queue on
    // the server is counted there). Never waits.
    std::int64_t sinkLatency100ns() const;

    // Playback, device thread: frames its sink has not taken yet, in the ring and in the server's
    // queue, as a device's padding counts them (at most the buffer). The server's part comes from
    // its timing info (what was written less what the sink has taken), carried forward on the
    // clock between the library thread's readings.
    std::uint32_t queuedFrames() const;
    // Playback, device thread: room in the ring.
    std::uint32_t ringRoomFrames() const { return std::uint32_t(m_ring.writable() / m_blockAlign); }
    // Playback, device thread: queues frames; false when they do not fit.
    bool queue(const std::uint8_t *data, std::uint32_t frames);
    // Playback: the times queued frames woke the library's thread to be sent on at once.
    std::uint64_t releaseWakes() const { return m_releaseWakes.load(std::memory_order_relaxed); }
    // Record, device thread: the frames waiting, the oldest ones copied out without consuming them,
    // and consuming them.
    std::uint32_t capturedFrames() const { return std::uint32_t(m_ring.readable() / m_blockAlign); }
    void peekCaptured(std::uint8_t *data, std::uint32_t frames) const;
    void consumeCaptured(std::uint32_t frames);
    // Record: frames the ring had no room for since the stream began.
    std::uint64_t droppedFrames() const { return m_droppedFrames.load(std::memory_order_acquire); }
    std::uint64_t consumedFrames() const { return m_consumedFrames; }
    // Record: the clock reading of the newest delivery (0 before the first), and the clock now, in
    // nanoseconds.
    qint64 lastDeliveryNs() const;
    qint64 nowNs() const;
    // Record: the performance-counter time, in 100 ns units, at which the frame at `position`
    // (counted with the dropped ones) was captured, from the newest delivery.
    std::uint64_t captureTime100ns(std::uint64_t position) const;

    // Record: how long from now the first packet is due where the server holds it back (the null
    // sink under the source still sleeping through the block it rendered before the stream asked
    // for a shorter one); 0 once a packet came, and for every other stream.
    std::int64_t firstPacketWait100ns() const;

    // Playback: the times the server's sink read past what the stream had sent since it connected
    // (it played silence in its place).
    std::uint64_t serverUnderflows() const { return m_serverUnderflows.load(std::memory_order_acquire); }
    // Playback, device thread (its one caller): how much later than their usual spacing the
    // server's requests came at most since the last call, in frames; 0 when none was late.
    std::uint32_t takeLongestRequestDelay() { return m_longestRequestDelay.exchange(0, std::memory_order_acq_rel); }
    // Playback: the sink's progress line has its full window of readings, so the stream's padding
    // (and the device position it gives) advances at the sink's own rate; false until then, after
    // the start and after every flush, cork or prebuffering underrun (SinkProgress::settled).
    bool sinkLineSettled() const { return m_sinkLineSettled.load(std::memory_order_acquire); }
    // Playback: the sink's frames per second of the client's clock over the stream's life, once
    // known to within SinkRate's confidence; 0 before and for a record stream.
    double sinkFramesPerSecond() const { return m_sinkRate.framesPerSecond(); }

    // The device position in frames (played or captured) and the clock reading it belongs to,
    // from the server's timing info of the newest callback, carried forward while running.
    void position(std::uint64_t &frames, qint64 &nanoseconds) const;

    // Library thread.
    void stateChanged();
    void requested(bool serverAsked = false);
    void serverRequested(); // a request of the server's own (requested() also runs for the pump)
    void readable();
    void pump();
    void released();
    void releaseDue();
    void timingUpdated();
    void readingAnswered();
    void underflowed();

private:
    // Playback, library thread: whether to ask the server for a fresh reading now.
    bool readingDue() const;
    void askReading();
    // Cancels and lets go of the newest reading (library thread, under the lock).
    void dropReading();
    void stopPump();
    // Running, timer-paced: the period timer's next expiry `firstMicroseconds` from now, a period
    // apart after that.
    void rearmPeriodTimer(std::uint64_t firstMicroseconds);
    std::uint64_t periodMicroseconds() const;
    void noteServerTime();
    void noteServerLatency();
    // Connect, lock held: the server's latency before the stream runs.
    std::int64_t connectLatency100ns();
    // Lock held, playback on a null sink: see the definition.
    void wakeIdleNullSink();
    // A record stream's null sink under its source (the source itself a sink's monitor, or filters
    // over one), and, through filters, the latency it was configured to before the stream connected.
    struct NullSinkUnder {
        std::uint32_t sinkIndex = std::uint32_t(-1); // none
        bool onMonitor = false;
        std::uint64_t configuredUsec = 0;
    };
    // Connect, lock held, before the server stream connects.
    NullSinkUnder findNullSinkUnder();
    // How far a sink is ahead of its clock and the latency it is configured to, as the server
    // reports them now (0 each when it does not answer). Lock held.
    struct NullSinkLatency {
        std::uint64_t aheadUsec = 0;
        std::uint64_t configuredUsec = 0;
    };
    NullSinkLatency nullSinkLatency(std::uint32_t sinkIndex);
    // Connect, lock held, once the stream is ready, record on a null sink's monitor or a filter
    // over it: see the definition.
    void meetNullSinkAhead(const NullSinkUnder &sink);
    // An anchor's frames carried forward on the clock to `now` while the stream runs (and
    // `advancing`).
    std::uint64_t carriedForward(const FrameAnchor &anchor, qint64 now, bool advancing = true) const;
    // Start: an anchor carries on from now rather than from when the stream stopped.
    void reanchor(FrameAnchor &anchor);
    // Playback: sends everything in the ring to the server.
    void sendQueued();
    // Playback: a reading of the sink's progress from the newest timing info.
    void takeReading();
    void clearSinkProgress(); // forgets the sink's line (SinkProgress::clear) and its settling
    void noteServerQueue();
    // Playback without a prebuffer, library thread: the sink ran past what was sent; the server
    // holds nothing, and the next write goes to its read index.
    void restartAtReadIndex();
    void signalEvent();
    // Playback, device thread: whether frames queued now can wait for the stream's next wake.
    bool releaseCanWait() const;

    std::shared_ptr<PulseConnection> m_connection;
    PulseDevice m_device;
    const Clock &m_clock;
    pa_stream *m_stream = nullptr;
    std::uint32_t m_monitoredPlayback = std::uint32_t(-1);
    pa_time_event *m_pump = nullptr; // playback, while running and not timer-paced: once a period
    // Playback, once taken: the client's wake in a period without a request (see takePeriodTimer).
    // Armed by the owner and the library's thread under the lock, waited on by the client's thread.
    std::unique_ptr<WaitableTimer> m_periodTimer;
    Event m_released{EventReset::Automatic}; // playback: set by the device thread as it queues frames
    std::atomic<std::uint64_t> m_releaseWakes{0}; // written by the device thread only
    pa_io_event *m_releaseWatch = nullptr;   // the library thread's watch on it
    // A served stream's release, run by its thread's next wait (the loop's defer event): the
    // frames go out there, in the loop, rather than from the device thread's own code.
    pa_defer_event *m_releaseDue = nullptr;
    std::uint32_t m_rate = 0;
    std::uint32_t m_blockAlign = 1;
    std::uint32_t m_periodFrames = 0;
    std::uint32_t m_bufferFrames = 0;
    std::int64_t m_connectLatency100ns = 0;
    qint64 m_firstPacketDueNs = 0; // record: see firstPacketWait100ns; 0 when not held back
    // The newest running latency from the timing info, 0 before the first: record, in 100 ns;
    // playback, in frames less what had been sent by then, anchored at the reading, so that the
    // device thread carries it on by what was sent since and what the sink played since.
    std::atomic<std::int64_t> m_serverLatency100ns{0};
    FrameAnchor m_playbackLatency;
    std::atomic<bool> m_latencyDraining{false}; // playback: the sink played at the reading
    // Playback: the server waits for a prebuffer before it plays, and again after each underrun
    // (see connect).
    bool m_prebuffered = false;
    std::atomic<std::int64_t> m_sinkLatency100ns{0}; // playback: the sink's latency at the newest reading
    ByteRing m_ring;
    std::atomic<bool> m_invalid{false};
    std::atomic<bool> m_running{false};
    std::atomic<Event *> m_event{nullptr};
    std::atomic<std::uint64_t> m_droppedFrames{0};
    std::uint64_t m_producedFrames = 0; // library thread: frames delivered, dropped ones included
    std::uint64_t m_consumedFrames = 0; // device thread
    FrameAnchor m_serverTime;           // device position from the timing info
    // Playback: how far into the frames that passed through the ring the sink has taken, from the
    // timing info.
    FrameAnchor m_sinkTaken;
    SinkProgress m_sinkProgress; // library thread
    SinkRate m_sinkRate;         // written by the library thread
    bool m_readingAsked = false;  // library thread: a reading asked for and not answered yet
    bool m_writeAtReadIndex = false; // library thread: see restartAtReadIndex
    // Library thread: the newest reading asked for. Its answer names this stream, so it is cancelled
    // when the stream goes: the server answers it before it ends the disconnected stream.
    pa_operation *m_reading = nullptr;
    qint64 m_newestReadingNs = 0; // library thread: when the newest timing info came
    std::atomic<std::uint64_t> m_serverUnderflows{0};
    qint64 m_lastRequestNs = 0;    // library thread: the server's newest request while running, 0 none
    qint64 m_requestSpacingNs = 0; // library thread: the server's usual time between requests, 0 unknown
    std::atomic<std::uint32_t> m_longestRequestDelay{0}; // see takeLongestRequestDelay
    std::atomic<bool> m_sinkTaking{false}; // playback: the sink takes frames (the timing info's "playing")
    std::atomic<bool> m_sinkLineSettled{false}; // playback: see sinkLineSettled
    FrameAnchor m_arrival;              // record: produced frames and when they arrived
};

} // namespace zolv::platform::host
