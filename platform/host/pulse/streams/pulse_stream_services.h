#pragma once

#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/pulse/streams/pulse_stream.h"

#include <memory>
#include <vector>

namespace zolv::platform::host {

// The render step on a sound server stream: the buffer handed out is the client's own, released
// frames go into the stream's ring. Never waits on the server, never allocates.
//
// Thread use: the device thread that owns the client.
class PulseRenderClient final : public RenderClient
{
public:
    explicit PulseRenderClient(std::shared_ptr<PulseStream> stream);

    HRESULT getBuffer(std::uint32_t frames, std::uint8_t *&data) override;
    HRESULT releaseBuffer(std::uint32_t frames, std::uint32_t flags) override;

private:
    std::shared_ptr<PulseStream> m_stream;
    std::vector<std::uint8_t> m_buffer;
    std::uint32_t m_heldFrames = 0;
};

// The capture step: packets of one period out of the stream's ring, copied into the client's own
// packet buffer. Never waits on the server, never allocates.
//
// Thread use: the device thread that owns the client.
class PulseCaptureClient final : public CaptureClient
{
public:
    explicit PulseCaptureClient(std::shared_ptr<PulseStream> stream);

    HRESULT nextPacketSize(std::uint32_t &frames) override;
    HRESULT getBuffer(std::uint8_t *&data, std::uint32_t &frames, std::uint32_t &flags, std::uint64_t &devicePosition,
                      std::uint64_t &qpc100ns) override;
    HRESULT releaseBuffer(std::uint32_t frames) override;

private:
    std::shared_ptr<PulseStream> m_stream;
    std::vector<std::uint8_t> m_packet;
    std::uint32_t m_heldFrames = 0;
    bool m_held = false;
    std::uint64_t m_droppedSeen = 0;
    std::uint64_t m_lastTime100ns = 0;
};

// The device position from the stream's timing info, in frames.
class PulseAudioClock final : public AudioClock
{
public:
    explicit PulseAudioClock(std::shared_ptr<PulseStream> stream);

    HRESULT frequency(std::uint64_t &frequency) override;
    HRESULT position(std::uint64_t &position, std::uint64_t &qpc100ns) override;

private:
    std::shared_ptr<PulseStream> m_stream;
};

} // namespace zolv::platform::host
