#include "platform/host/pulse/streams/pulse_stream_services.h"

#include <algorithm>

namespace zolv::platform::host {

PulseRenderClient::PulseRenderClient(std::shared_ptr<PulseStream> stream)
    : m_stream(std::move(stream))
    , m_buffer(std::size_t(m_stream->bufferFrames()) * m_stream->blockAlign())
{
}

HRESULT PulseRenderClient::getBuffer(std::uint32_t frames, std::uint8_t *&data)
{
    data = nullptr;
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    if (m_heldFrames != 0)
        return AUDCLNT_E_OUT_OF_ORDER;
    // The room a padding read left stays usable until this thread writes: the padding is partly an
    // estimate of what the sink took, and a timing reading arriving between the two calls may move
    // it back. Only what the ring cannot hold is refused, and the ring's room only grows until
    // this thread writes again.
    if (frames > m_stream->ringRoomFrames())
        return AUDCLNT_E_BUFFER_TOO_LARGE;
    if (frames == 0)
        return S_OK;
    m_heldFrames = frames;
    data = m_buffer.data();
    return S_OK;
}

HRESULT PulseRenderClient::releaseBuffer(std::uint32_t frames, std::uint32_t flags)
{
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    if (frames != m_heldFrames)
        return frames == 0 && m_heldFrames == 0 ? S_OK : E_INVALIDARG;
    m_heldFrames = 0;
    if (frames == 0)
        return S_OK;
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
        std::fill_n(m_buffer.begin(), std::size_t(frames) * m_stream->blockAlign(), std::uint8_t(0));
    // getBuffer checked the room, and only this thread adds frames.
    m_stream->queue(m_buffer.data(), frames);
    return S_OK;
}

PulseCaptureClient::PulseCaptureClient(std::shared_ptr<PulseStream> stream)
    : m_stream(std::move(stream))
    , m_packet(std::size_t(m_stream->periodFrames()) * m_stream->blockAlign())
{
}

HRESULT PulseCaptureClient::nextPacketSize(std::uint32_t &frames)
{
    frames = 0;
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    if (m_stream->capturedFrames() >= m_stream->periodFrames())
        frames = m_stream->periodFrames();
    return S_OK;
}

HRESULT PulseCaptureClient::getBuffer(std::uint8_t *&data, std::uint32_t &frames, std::uint32_t &flags,
                                      std::uint64_t &devicePosition, std::uint64_t &qpc100ns)
{
    data = nullptr;
    frames = flags = 0;
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    if (m_held)
        return AUDCLNT_E_OUT_OF_ORDER;
    const std::uint32_t period = m_stream->periodFrames();
    if (m_stream->capturedFrames() < period)
        return AUDCLNT_S_BUFFER_EMPTY;
    const std::uint64_t dropped = m_stream->droppedFrames();
    if (dropped != m_droppedSeen) {
        flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        m_droppedSeen = dropped;
    }
    m_stream->peekCaptured(m_packet.data(), period);
    m_held = true;
    m_heldFrames = period;
    data = m_packet.data();
    frames = period;
    devicePosition = m_stream->consumedFrames() + m_droppedSeen;
    // Arrival times jitter; a packet is never stamped before the one ahead of it.
    qpc100ns = m_lastTime100ns = std::max(m_stream->captureTime100ns(devicePosition), m_lastTime100ns);
    return S_OK;
}

HRESULT PulseCaptureClient::releaseBuffer(std::uint32_t frames)
{
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    if (!m_held)
        return AUDCLNT_E_OUT_OF_ORDER;
    if (frames != 0 && frames != m_heldFrames)
        return AUDCLNT_E_INVALID_SIZE;
    m_held = false;
    m_stream->consumeCaptured(frames);
    return S_OK;
}

PulseAudioClock::PulseAudioClock(std::shared_ptr<PulseStream> stream)
    : m_stream(std::move(stream))
{
}

HRESULT PulseAudioClock::frequency(std::uint64_t &frequency)
{
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    frequency = m_stream->rate();
    return S_OK;
}

HRESULT PulseAudioClock::position(std::uint64_t &position, std::uint64_t &qpc100ns)
{
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    qint64 nanoseconds = 0;
    m_stream->position(position, nanoseconds);
    qpc100ns = std::uint64_t(nanoseconds / kNanosecondsPer100ns);
    return S_OK;
}

} // namespace zolv::platform::host
