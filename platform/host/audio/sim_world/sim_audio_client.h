#pragma once

#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"

#include <memory>

namespace zolv::platform::host {

// The audio client of one simulated stream: format negotiation by the endpoint's description,
// initialisation in shared or exclusive mode, and the render and clock services over the stream.
//
// Thread use: the thread that activated it; the world's pacer touches the stream under the world's
// lock.
class SimAudioClient final : public AudioClient
{
public:
    SimAudioClient(SimAudioWorld &world, std::shared_ptr<SimStream> stream);
    ~SimAudioClient() override;

    HRESULT mixFormat(WaveFormatPtr &format) override;
    HRESULT devicePeriod(std::int64_t &default100ns, std::int64_t &minimum100ns) override;
    HRESULT isFormatSupportedExclusive(const WAVEFORMATEX *format) override;
    HRESULT initialize(ShareMode mode, std::uint32_t streamFlags, std::int64_t buffer100ns,
                       std::int64_t period100ns, const WAVEFORMATEX *format) override;
    HRESULT queryClient3() override;
    HRESULT sharedEnginePeriod(const WAVEFORMATEX *format, std::uint32_t &defaultPeriod,
                               std::uint32_t &fundamentalPeriod, std::uint32_t &minPeriod,
                               std::uint32_t &maxPeriod) override;
    HRESULT initializeSharedStream(std::uint32_t streamFlags, std::uint32_t periodFrames,
                                   const WAVEFORMATEX *format) override;
    HRESULT currentSharedEnginePeriod(WaveFormatPtr &format, std::uint32_t &periodFrames) override;
    HRESULT setEventHandle(Event &event) override;
    HRESULT bufferSize(std::uint32_t &frames) override;
    HRESULT streamLatency(std::int64_t &latency100ns) override;
    HRESULT currentPadding(std::uint32_t &frames) override;
    std::int64_t firstPacketWait100ns() const override;
    HRESULT start() override;
    HRESULT stop() override;
    HRESULT reset() override;
    HRESULT renderClient(std::unique_ptr<RenderClient> &client) override;
    HRESULT captureClient(std::unique_ptr<CaptureClient> &client) override;
    HRESULT clock(std::unique_ptr<AudioClock> &clock) override;

private:
    // S_OK when the call may go on: the stream is not invalidated and no fault is pending.
    HRESULT enter(SimCall call);
    // Sets up the stream's buffers and WAV file for the negotiated format. Lock held.
    void prepareStream(bool exclusive, const SimFormat &format, std::uint32_t bufferFrames,
                       std::uint32_t periodFrames);
    std::uint32_t sharedBufferFor(std::uint32_t periodFrames) const;

    SimAudioWorld &m_world;
    std::shared_ptr<SimStream> m_stream;
};

} // namespace zolv::platform::host
