#pragma once

#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/pulse/loopback/pulse_playback_follower.h"

#include <memory>

namespace zolv::platform::host {

// A loopback client over the playback streams of a process tree (include mode) or of every other
// process (exclude mode), each recorded through a monitor stream of its own and mixed: 32-bit float
// at any rate and layout the server converts to, shared mode only. The streams followed are those
// of the target while the client lives, as they open, move and end (see PulsePlaybackFollower);
// a packet is one period, mixed from every stream that has a period waiting (a stream late by a
// little joins the next packet); a stream that ends falls silent.
//
// Thread use: as an audio client; the capture client on the device thread never waits or allocates.
class PulseProcessLoopbackClient final : public AudioClient
{
public:
    // `processes` must outlive the client.
    PulseProcessLoopbackClient(std::shared_ptr<PulseConnection> connection, const ProcessSystem &processes,
                               PulsePlaybackFollower::Target target, std::int64_t period100ns, const Clock &clock);
    ~PulseProcessLoopbackClient() override;

    // Reads the target's process tree; false when no process snapshot can be taken.
    bool loadTree();

    HRESULT mixFormat(WaveFormatPtr &format) override;
    HRESULT devicePeriod(std::int64_t &default100ns, std::int64_t &minimum100ns) override;
    HRESULT isFormatSupportedExclusive(const WAVEFORMATEX *format) override;
    HRESULT initialize(ShareMode mode, std::uint32_t streamFlags, std::int64_t buffer100ns,
                       std::int64_t period100ns, const WAVEFORMATEX *format) override;
    HRESULT queryClient3() override { return E_NOINTERFACE; }
    HRESULT sharedEnginePeriod(const WAVEFORMATEX *, std::uint32_t &, std::uint32_t &, std::uint32_t &,
                               std::uint32_t &) override
    {
        return E_NOINTERFACE;
    }
    HRESULT initializeSharedStream(std::uint32_t, std::uint32_t, const WAVEFORMATEX *) override { return E_NOINTERFACE; }
    HRESULT currentSharedEnginePeriod(WaveFormatPtr &, std::uint32_t &) override { return E_NOINTERFACE; }
    HRESULT setEventHandle(Event &event) override;
    HRESULT bufferSize(std::uint32_t &frames) override;
    HRESULT streamLatency(std::int64_t &latency100ns) override;
    HRESULT currentPadding(std::uint32_t &frames) override;
    HRESULT start() override;
    HRESULT stop() override;
    HRESULT reset() override;
    HRESULT renderClient(std::unique_ptr<RenderClient> &client) override;
    HRESULT captureClient(std::unique_ptr<CaptureClient> &client) override;
    HRESULT clock(std::unique_ptr<AudioClock> &clock) override;
    bool playbackAbsent() const override;

private:
    HRESULT health() const;
    HRESULT initialized() const;

    std::shared_ptr<PulseConnection> m_connection;
    std::int64_t m_period100ns;
    std::shared_ptr<PulseMonitorSlots> m_slots;
    PulsePlaybackFollower m_follower;
    bool m_initialized = false;
    bool m_running = false;
    std::uint32_t m_periodFrames = 0;
    std::uint32_t m_bufferFrames = 0;
    std::uint32_t m_channels = 2;
};

} // namespace zolv::platform::host
