#pragma once

#include "platform/host/audio/interfaces/audio_loopback.h"
#include "platform/host/processes/process_tree_membership.h"
#include "platform/host/pulse/loopback/pulse_monitor_slots.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/thread.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zolv::platform::host {

// Keeps one monitor stream per playback stream (sink input) of a process loopback's target while
// the capture lives: the streams of a process tree (include mode) or every other stream (exclude
// mode), as they open, move to another sink and end. The connection's sink-input events wake its
// thread, and while a stream of the target is listed a pass runs at least every kPassIntervalMs
// besides (with none, the thread sleeps until the next event): each pass compares the server's
// playback streams with the monitors it holds, connects a monitor for a new or moved stream and
// places it in the slots the device thread mixes from, and releases the monitor of a stream that
// went once its last frames were taken. A monitor that could not be connected is tried again
// after kRetryAfterNs, or at once when its stream moved. With a sink named, only the target's streams
// on that sink are heard: a stream elsewhere keeps no monitor and wakes the thread only as its events
// do, and one that moves onto the sink (or a default that moves to its sink) is heard at once.
//
// Thread use: the constructor, begin, setEvent, setRunning, resetStreams, maximumCaptured and the
// destructor on the owner's thread; the passes after begin's first on the follower's own thread;
// playbackAbsent from any thread (lock-free).
class PulsePlaybackFollower
{
public:
    struct Target {
        std::uint32_t rootPid = 0;
        bool excludeTree = false;
        // The sink whose streams are followed, as an endpoint id: empty, every sink's;
        // kDefaultRenderEndpoint, the server's default sink's, the new one's once it changes.
        std::u16string renderEndpointId;
    };

    static constexpr quint32 kPassIntervalMs = 100;
    static constexpr qint64 kRetryAfterNs = 250 * kNanosecondsPerMillisecond;
    static constexpr qint64 kDrainNs = 100 * kNanosecondsPerMillisecond;
    // A target none of whose streams has been heard for this long reports its playback absent.
    static constexpr qint64 kAbsentAfterNs = 2 * kNanosecondsPerSecond;

    PulsePlaybackFollower(std::shared_ptr<PulseConnection> connection, const ProcessSystem &processes, Target target,
                          const Clock &clock, std::shared_ptr<PulseMonitorSlots> monitorSlots);
    ~PulsePlaybackFollower();
    PulsePlaybackFollower(const PulsePlaybackFollower &) = delete;
    PulsePlaybackFollower &operator=(const PulsePlaybackFollower &) = delete;

    // Reads the process tree; false when no process snapshot can be taken.
    bool loadTree();
    // Connects the monitors of the target's streams playing now on the calling thread, then follows
    // the server on a thread of its own. A failure other than a stream that went in the meantime is
    // returned, and nothing is followed then.
    HRESULT begin(const WAVEFORMATEX &format, std::uint32_t periodFrames, std::uint32_t bufferFrames);
    void setEvent(Event *event);
    // Starts or stops every monitor, and those attached later.
    void setRunning(bool running);
    void resetStreams();
    std::uint32_t maximumCaptured() const;
    // True once no stream of the target has been heard (a monitor attached to a stream that plays,
    // uncorked) for kAbsentAfterNs.
    bool playbackAbsent() const;

private:
    struct Attachment {
        std::uint32_t sinkInput = 0;
        std::uint32_t pid = 0;
        bool wanted = false;
        bool listed = false;
        bool corked = false;
        bool onRecordedSink = false; // at the newest pass
        std::uint32_t sink = 0; // of the newest attempt
        int slot = -1;
        std::shared_ptr<PulseStream> monitor; // while placed
        qint64 retryAtNs = 0;
        qint64 goneAtNs = 0; // its playback stream went; drained, then released
    };

    HRESULT pass();
    // The index of the sink whose streams are heard; PA_INVALID_INDEX when that sink is not
    // listed; nullopt for every sink.
    std::optional<std::uint32_t> recordedSink() const;
    HRESULT attach(Attachment &attachment, const PulseClientStream &stream);
    void releaseMonitor(Attachment &attachment);
    void follow();
    qint64 nowNs() const;

    std::shared_ptr<PulseConnection> m_connection;
    ProcessTreeMembership m_tree;
    Target m_target;
    const Clock &m_clock;
    std::shared_ptr<PulseMonitorSlots> m_slots;
    WaveFormatPtr m_format;
    std::uint32_t m_periodFrames = 0;
    std::uint32_t m_bufferFrames = 0;
    std::vector<Attachment> m_attachments; // the passes' own
    bool m_timedPasses = true; // the passes' own: a stream of the target is listed

    mutable std::mutex m_mutex; // the slots' owner side, running and the event
    bool m_running = false;
    Event *m_event = nullptr;

    std::shared_ptr<Event> m_wake; // held by the connection's listener too
    std::uint64_t m_listener = 0;
    std::uint64_t m_defaultListener = 0; // wakes the thread when the default sink changes
    std::atomic<bool> m_stopping{false};
    Thread m_thread;
    std::atomic<std::uint32_t> m_heard{0};
    std::atomic<qint64> m_lastHeardNs{0};
};

} // namespace zolv::platform::host
