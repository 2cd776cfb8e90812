#pragma once

#include "platform/host/timing/event.h"
#include "platform/host/vocabulary/hresult.h"
#include "platform/host/vocabulary/wave_format.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string_view>

namespace zolv::platform::host {

// The audio endpoint and stream services the engine's device paths call: activating a client on an
// endpoint id, negotiating its format and period, and moving frames through its buffer. Results are
// the audio client's HRESULTs by value, because callers branch on them and report them. Every call
// may fail.
//
// Thread use: an AudioClient and the services it hands out belong to the thread that activated it
// (a path's device thread, or the engine thread for its own streams); EndpointDevices is shared.

enum class ShareMode : std::uint32_t { Shared = 0, Exclusive = 1 };
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;

struct RenderClient {
    virtual ~RenderClient() = default;
    // A buffer of `frames` frames after the queued ones; refused while a buffer is held or beyond
    // the free room.
    virtual HRESULT getBuffer(std::uint32_t frames, std::uint8_t *&data) = 0;
    // Hands the held buffer to the device; `frames` must be the count handed out.
    virtual HRESULT releaseBuffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

struct CaptureClient {
    virtual ~CaptureClient() = default;
    virtual HRESULT nextPacketSize(std::uint32_t &frames) = 0;
    virtual HRESULT getBuffer(std::uint8_t *&data, std::uint32_t &frames, std::uint32_t &flags,
                              std::uint64_t &devicePosition, std::uint64_t &qpc100ns) = 0;
    virtual HRESULT releaseBuffer(std::uint32_t frames) = 0;
};

struct AudioClock {
    virtual ~AudioClock() = default;
    virtual HRESULT frequency(std::uint64_t &frequency) = 0;
    // Device position in units of frequency(), and the performance-counter time of the reading in
    // 100 ns units.
    virtual HRESULT position(std::uint64_t &position, std::uint64_t &qpc100ns) = 0;
};

struct AudioClient {
    virtual ~AudioClient() = default;
    virtual HRESULT mixFormat(WaveFormatPtr &format) = 0;
    virtual HRESULT devicePeriod(std::int64_t &default100ns, std::int64_t &minimum100ns) = 0;
    // S_OK or AUDCLNT_E_UNSUPPORTED_FORMAT.
    virtual HRESULT isFormatSupportedExclusive(const WAVEFORMATEX *format) = 0;
    virtual HRESULT initialize(ShareMode mode, std::uint32_t streamFlags, std::int64_t buffer100ns,
                               std::int64_t period100ns, const WAVEFORMATEX *format) = 0;
    // S_OK, or E_NOINTERFACE when the endpoint reports no engine periods.
    virtual HRESULT queryClient3() = 0;
    virtual HRESULT sharedEnginePeriod(const WAVEFORMATEX *format, std::uint32_t &defaultPeriod,
                                       std::uint32_t &fundamentalPeriod, std::uint32_t &minPeriod,
                                       std::uint32_t &maxPeriod) = 0;
    virtual HRESULT initializeSharedStream(std::uint32_t streamFlags, std::uint32_t periodFrames,
                                           const WAVEFORMATEX *format) = 0;
    virtual HRESULT currentSharedEnginePeriod(WaveFormatPtr &format, std::uint32_t &periodFrames) = 0;
    virtual HRESULT setEventHandle(Event &event) = 0;
    virtual HRESULT bufferSize(std::uint32_t &frames) = 0;
    virtual HRESULT streamLatency(std::int64_t &latency100ns) = 0;
    virtual HRESULT currentPadding(std::uint32_t &frames) = 0;
    virtual HRESULT start() = 0;
    virtual HRESULT stop() = 0;
    virtual HRESULT reset() = 0;
    virtual HRESULT renderClient(std::unique_ptr<RenderClient> &client) = 0;
    virtual HRESULT captureClient(std::unique_ptr<CaptureClient> &client) = 0;
    // Optional in shared mode.
    virtual HRESULT clock(std::unique_ptr<AudioClock> &clock) = 0;
    // A process-loopback client that follows its target's playback streams: true once none of them
    // has been heard for two seconds. False for every other client, which cannot tell. Lock-free,
    // from any thread.
    virtual bool playbackAbsent() const { return false; }
    // The stream's latency as it stands now, in 100 ns units, where the client follows it while the
    // stream runs (a sound server's timing figures carried on to the present); false when it cannot,
    // and streamLatency's figure stands. Lock-free, from the device thread.
    virtual bool runningLatency(std::int64_t &latency100ns) const
    {
        (void)latency100ns;
        return false;
    }
    // A started capture stream whose device holds its first packet back and can tell for how long:
    // the time from now until that packet is due, in 100 ns units, beyond the usual period (a sound
    // server's filter source over a null sink that still sleeps through a long block it rendered
    // before the stream asked for a short one). 0 for every other stream. From the device thread.
    virtual std::int64_t firstPacketWait100ns() const { return 0; }
    // A render stream whose device can tell: the times since the stream began that the device ran
    // out of the client's frames and played silence in their place (a sound server's sink reading
    // past what the stream had sent). 0 for every other stream. Lock-free, from the device thread.
    virtual std::uint64_t playbackGaps() const { return 0; }
    // A render stream whose device asks for the client's frames (a sound server's stream): how much
    // later than their usual spacing its requests came at most since the last call, in frames at
    // the stream's rate (the server's own threads held up: its sink reads on while no frame sent
    // meanwhile gets through). 0 for every other stream, or when none was late. Lock-free, from
    // the device thread, which alone calls it.
    virtual std::uint32_t takeLongestRequestDelay() { return 0; }
    // A render stream whose device position is a line the client draws through the device's
    // readings (a sound server's stream): true while that line still gathers its first readings
    // after a start, a flush or a stop of the device's draw, when it does not yet advance at the
    // device's rate; a rate measured from positions then is off. False for every other stream.
    // Lock-free, from the device thread.
    virtual bool positionSettling() const { return false; }
    // A render stream whose device reports how far it has played (a sound server's stream): its
    // played frames per second of the client's clock, learnt over the stream's life through its
    // starts, stops and flushes, once known to some ten ppm; 0 before that and for every other
    // stream. Lock-free, from the device thread.
    virtual double playedFramesPerSecond() const { return 0.0; }
    // A render stream whose device paces its client by time rather than by a hardware interrupt (a
    // sound server's stream): a timer that fires once a period in which the device set no event of
    // its own, for the client's thread to wait on beside the event. Asking for it hands that
    // pacing to the timer, and so to the waiting thread, which must then wait on both; null where
    // the event alone paces the stream. After setEventHandle, from the client's thread.
    virtual WaitHandle *periodTimer() { return nullptr; }
    // A client served over a connection of its own (a sound server's stream): asks, before
    // initialize, that the calling thread serve that connection itself, so that the device's news
    // reaches that thread with no other thread between. Returns the handle the thread then waits on
    // beside the event in every wait: the wait runs the connection and returns for the handle when
    // the stream has news, as it would for the event (a render client's periodTimer() is then the
    // same handle). Null where the client is served elsewhere, and nothing changes. The client's own.
    virtual WaitHandle *serveOnCallingThread() { return nullptr; }
    // A render stream whose client learns of the device's read later than an endpoint's event
    // tells it (a sound server's request reaches the client's thread through the sound library's
    // own thread, two wakes after the sink read): the frames of fill that cover that later wake.
    // 0 where the device's event wakes the client itself. Once initialized.
    virtual std::uint32_t wakeSlackFrames() const { return 0; }
};

class EndpointDevices
{
public:
    virtual ~EndpointDevices() = default;
    // The endpoint by id: S_OK, 0x80070490 when unknown, or the failure of looking it up.
    virtual HRESULT getDevice(std::u16string_view endpointId) = 0;
    // A fresh client on the endpoint: 0x80070490, E_ACCESSDENIED or AUDCLNT_E_DEVICE_INVALIDATED.
    virtual HRESULT activate(std::u16string_view endpointId, std::unique_ptr<AudioClient> &client) = 0;
    // The endpoint's hardware identity ("BT:…" for a Bluetooth endpoint); empty when unknown.
    virtual QString hardwareIdentity(std::u16string_view endpointId) = 0;
    // The master volume scalar (0 … 1) and mute of an active render endpoint: S_OK, or a failure
    // for an unknown, inactive or capture endpoint and when its volume interface fails. Slow on a
    // real system: call it off the main thread.
    virtual HRESULT endpointVolume(std::u16string_view endpointId, float &volume, bool &muted)
    {
        (void)endpointId;
        (void)volume;
        (void)muted;
        return E_NOTIMPL;
    }
};

} // namespace zolv::platform::host
