/*
 * Mixes the monitor streams in the slots into packets of one period by adding up their float
 * samples. getBuffer refreshes the view of the slots, peeks a period from each stream that has one
 * and notes which it took; releaseBuffer then consumes from those alone. The view stays as it is
 * while a packet is held, so both calls work on the same streams.
 */
#include "platform/host/pulse/loopback/pulse_mix_capture_client.h"

#include <algorithm>
#include <utility>

namespace zolv::platform::host {

namespace {

// A packet waits for every stream that delivered lately (streams of one sink deliver together,
// though one at a time); one that has been quiet this long is paused and holds no packet up. Nor
// does any stream once the fullest ring is half full.
constexpr qint64 kQuietNs = 200 * kNanosecondsPerMillisecond;

} // namespace

PulseMixCaptureClient::PulseMixCaptureClient(std::shared_ptr<PulseConnection> connection,
                                             std::shared_ptr<PulseMonitorSlots> monitorSlots, std::uint32_t periodFrames,
                                             std::uint32_t bufferFrames, std::uint32_t channels)
    : m_connection(std::move(connection)), m_slots(std::move(monitorSlots)), m_periodFrames(periodFrames),
      m_bufferFrames(bufferFrames), m_packet(std::size_t(periodFrames) * channels),
      m_scratch(std::size_t(periodFrames) * channels)
{
    takeSlots();
}

PulseMixCaptureClient::~PulseMixCaptureClient()
{
    m_slots->letGo();
}

void PulseMixCaptureClient::takeSlots()
{
    PulseMonitorSlots::View taken;
    m_slots->take(taken);
    for (std::size_t slot = 0; slot < taken.size(); ++slot) {
        // What a new monitor dropped before it was mixed is no gap in this client's packets.
        if (taken[slot] != m_view[slot])
            m_droppedSeen[slot] = taken[slot] ? taken[slot]->droppedFrames() : 0;
    }
    m_view = taken;
}

HRESULT PulseMixCaptureClient::nextPacketSize(std::uint32_t &frames)
{
    frames = 0;
    if (!m_connection->alive())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    // A new view here would acknowledge a later generation, and the owner could then free a stream
    // that releaseBuffer still has to consume from.
    if (!m_held)
        takeSlots();
    if (packetReady())
        frames = m_periodFrames;
    return S_OK;
}

HRESULT PulseMixCaptureClient::getBuffer(std::uint8_t *&data, std::uint32_t &frames, std::uint32_t &flags,
                                         std::uint64_t &devicePosition, std::uint64_t &qpc100ns)
{
    data = nullptr;
    frames = flags = 0;
    if (!m_connection->alive())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    if (m_held)
        return AUDCLNT_E_OUT_OF_ORDER;
    takeSlots();
    if (!packetReady())
        return AUDCLNT_S_BUFFER_EMPTY;
    std::fill(m_packet.begin(), m_packet.end(), 0.0f);
    std::uint64_t newest = 0;
    for (std::size_t slot = 0; slot < m_view.size(); ++slot) {
        PulseStream *stream = m_view[slot];
        // A stream short of a period adds nothing to this packet and keeps its frames for a later
        // one.
        m_taken[slot] = stream && stream->capturedFrames() >= m_periodFrames;
        if (!m_taken[slot])
            continue;
        stream->peekCaptured(reinterpret_cast<std::uint8_t *>(m_scratch.data()), m_periodFrames);
        // The sum is not clamped: samples of 0.7 and 0.6 give 1.3.
        for (std::size_t sample = 0; sample < m_packet.size(); ++sample)
            m_packet[sample] += m_scratch[sample];
        newest = std::max(newest, stream->captureTime100ns(stream->consumedFrames() + stream->droppedFrames()));
        if (const std::uint64_t dropped = stream->droppedFrames(); dropped != m_droppedSeen[slot]) {
            flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
            m_droppedSeen[slot] = dropped;
        }
    }
    m_held = true;
    data = reinterpret_cast<std::uint8_t *>(m_packet.data());
    frames = m_periodFrames;
    devicePosition = m_position;
    // The time never runs backwards, even when the stream with the newest time has left the mix.
    qpc100ns = m_lastTime100ns = std::max(newest, m_lastTime100ns);
    return S_OK;
}

HRESULT PulseMixCaptureClient::releaseBuffer(std::uint32_t frames)
{
    if (!m_connection->alive())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!m_held)
        return AUDCLNT_E_OUT_OF_ORDER;
    // A packet is released whole or not at all. With 0 frames nothing is consumed and the position
    // stays, so the same frames can be mixed again; with any other count the packet remains held.
    if (frames != 0 && frames != m_periodFrames)
        return AUDCLNT_E_INVALID_SIZE;
    m_held = false;
    for (std::size_t slot = 0; slot < m_view.size(); ++slot) {
        if (m_taken[slot] && frames != 0)
            m_view[slot]->consumeCaptured(frames);
    }
    m_position += frames;
    return S_OK;
}

bool PulseMixCaptureClient::packetReady() const
{
    std::uint32_t fullest = 0;
    bool waiting = false;
    for (PulseStream *stream : m_view) {
        if (!stream)
            continue;
        const std::uint32_t captured = stream->capturedFrames();
        fullest = std::max(fullest, captured);
        // A stream whose playback ended or paused delivers no more.
        const qint64 lastDelivery = stream->lastDeliveryNs();
        if (captured < m_periodFrames && succeeded(stream->health()) && lastDelivery != 0
            && stream->nowNs() - lastDelivery < kQuietNs)
            waiting = true;
    }
    // With a period of 480 frames and a buffer of 4800, say one stream has 480 and another 200,
    // delivered 50 ms ago. No packet is ready until the second reaches 480, fails or has been
    // quiet for 200 ms, or the fullest reaches 2400. Without streams, fullest stays 0 and nothing
    // is ready.
    return fullest >= m_periodFrames && (!waiting || fullest >= m_bufferFrames / 2);
}

} // namespace zolv::platform::host
