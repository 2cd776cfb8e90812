#pragma once

#include "platform/host/audio/codec/wav_writer.h"
#include "platform/host/audio/sim_world/sim_endpoint.h"
#include "platform/host/timing/event.h"
#include "platform/host/vocabulary/hresult.h"

#include <QtGlobal>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace zolv::platform::host {

// What a test reads back from a simulated render stream.
struct SimRenderStats {
    std::uint64_t writtenFrames = 0;     // frames released, silent ones included
    std::uint64_t silentFrames = 0;      // frames released with the silent flag
    std::uint64_t starvedFrames = 0;     // frames the device had to play without data
    std::uint64_t starvationEvents = 0;  // device periods that ran short
    std::uint64_t periods = 0;           // device periods played
    std::uint64_t eventsSignalled = 0;
    std::uint64_t starts = 0;
    std::uint64_t stops = 0;
    std::uint64_t resets = 0;
    qint64 lastStartNs = 0;              // when the device clock last started (the world's time)
};

// What a test reads back from a simulated capture stream.
struct SimCaptureStats {
    std::uint64_t capturedFrames = 0;  // frames the device heard
    std::uint64_t deliveredFrames = 0; // frames released by the reader
    std::uint64_t droppedFrames = 0;   // frames lost to the backlog limit
    std::uint64_t packets = 0;         // packets handed out
    std::uint64_t gaps = 0;            // device periods without delivery
    qint64 lastStartNs = 0;            // when the device clock last started (the world's time)
};

// One captured packet: its frames in the stream format, its flags and timestamps.
struct SimCapturePacket {
    std::vector<std::uint8_t> data;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t devicePosition = 0;
    std::uint64_t qpc100ns = 0;
};

// One stream of the simulated world: the negotiated format and sizes, the device clock, the stream
// event and the injected misbehaviour. A render stream queues what its client releases and plays one
// period per device period; a capture stream (flow Capture) cuts what its device hears into packets in
// the same rhythm, on the same clock and event machinery. A loopback stream is a capture stream on a
// render endpoint: it hears what the endpoint's render streams play, before the endpoint's mute.
// Every member is guarded by the world's mutex.
//
// Thread use: the client's thread calls through SimAudioClient and friends; the world's pacer
// thread runs the device periods; tests read stats through the world.
struct SimStream {
    SimStream(const SimEndpoint &endpoint, std::uint64_t serial)
        : endpoint(endpoint)
        , serial(serial)
    {
    }

    const SimEndpoint endpoint; // the description when the client was activated
    const std::uint64_t serial;
    bool closed = false;        // its client was released
    bool invalidated = false;   // the endpoint was unplugged
    bool loopback = false;      // initialised with the loopback flag on a render endpoint

    // Negotiated stream.
    bool initialized = false;
    bool exclusive = false;
    SimFormat format;
    std::uint32_t blockAlign = 0;
    std::uint32_t bufferFrames = 0;
    std::uint32_t periodFrames = 0;
    bool modernShared = false;
    Event *event = nullptr; // the client's, auto reset

    // Device clock.
    bool running = false;
    qint64 runningSinceNs = 0;
    double positionFrames = 0.0; // frames played up to runningSinceNs
    qint64 firstDueNs = 0;
    std::uint64_t tickIndex = 0;
    qint64 nextDueNs = 0;
    qint64 lateEventNs = -1; // a delayed event to signal then; -1: none

    // Injected misbehaviour.
    qint64 stallUntilNs = 0;
    qint64 firstPacketHeldUntilNs = 0; // capture: hears nothing until then (the first packet held back)
    int missedEvents = 0;
    qint64 lateByNs = 0;
    int burstPeriods = 0;
    int emptyEvents = 0;
    int releaseDelayUs = 0; // each render release waits this long before it plays

    // Render buffer: the frames queued for playing (shared), the buffers queued (exclusive), the
    // buffer handed out.
    std::vector<std::uint8_t> buffer;
    std::uint32_t queuedFrames = 0;
    std::uint32_t queuedBuffers = 0;
    std::uint32_t heldFrames = 0;

    // Capture: the packets waiting for the reader, the frames heard but not yet cut into packets,
    // the packet held by the reader and the flags injected into the next packets.
    std::deque<SimCapturePacket> packets;
    std::uint64_t heardFrames = 0;
    std::uint64_t cutFrames = 0;
    std::uint64_t packetIndex = 0;
    std::uint32_t queuedCaptureFrames = 0;
    bool packetHeld = false;
    bool discontinuityPending = false;
    std::uint32_t injectedFlags = 0;
    int injectedFlagPackets = 0;
    int heldPeriods = 0; // periods left in the current delivery gap
    SimCaptureStats captureStats;

    SimRenderStats stats;
    // The most recent rendered samples, interleaved by the stream's channels, as a ring.
    std::vector<float> kept;
    std::uint64_t keptTotalFrames = 0;
    std::unique_ptr<WavWriter> wav;
    // Render: what the last device period played, as released frame numbers (the rest of the span
    // played silence for want of data).
    std::uint64_t playedFrom = 0;
    std::uint32_t playedFrames = 0;
    std::uint32_t playedSpan = 0;
    // Loopback: what the endpoint's render streams played, mixed, by heard frame number (a ring).
    std::vector<float> heardRing;

    // Cuts packets of what it hears (a capture or loopback stream) rather than playing.
    bool capturing() const { return loopback || endpoint.flow == SimFlow::Capture; }

    double devicePeriodNs() const;
    double deviceRate() const;
    // Device frames played by `now` (the unscaled device clock).
    double positionAt(qint64 nowNs) const;
    // Whole device frames heard by `now` (capture).
    std::uint64_t heardBy(qint64 nowNs) const;
    // The frames the client may still write (shared) or 0/1 buffers (exclusive).
    std::uint32_t freeFrames() const;

    void begin(qint64 nowNs);
    void halt(qint64 nowNs);
    // One device period at `nowNs`: play, then signal the event (as injected).
    void runPeriod(qint64 nowNs);
    void signalEvent();
    // Capture: the frames heard by `nowNs`, cut into packets unless a delivery gap holds them.
    // Returns whether a packet became ready.
    bool capturePeriod(qint64 nowNs);
    std::uint32_t nextPacketFrames() const;
    void cutPacket(qint64 nowNs, std::uint32_t frames);
    void dropBeyondBacklog();
    // How long from `nowNs` the stream says its first packet is due (firstPacketWaitMs counted from
    // its start); 0 once a packet was cut, while it is not running, or when it says nothing.
    qint64 firstPacketWaitNs(qint64 nowNs) const;
    // A stalled capture device loses what it would have heard; the next packet is discontinuous.
    void loseHeardFrames(qint64 nowNs);
    // Stores released frames for inspection and the WAV file; silent frames as zeros.
    void keepReleased(const std::uint8_t *data, std::uint32_t frames, bool silent);
    // The kept samples, oldest first.
    std::vector<float> keptSamples() const;
    // A released frame's sample while it is still kept, else 0.
    float keptSample(std::uint64_t frame, std::uint32_t channel) const;
    // Loopback: mixes what `render` played in its last period into the frames heard from `nowNs` on.
    void hearPlayed(const SimStream &render, qint64 nowNs);
};

} // namespace zolv::platform::host
