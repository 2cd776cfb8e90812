/*
 * Captures the sound of a set of playback streams as if it came from one device: each stream is
 * recorded by a PulseStream of its own, and the recordings are summed into a single packet.
 * initialize() settles the period and the ring size and connects the recordings, so it must come
 * before the calls that use them, which start with initialized(). start() and stop() drive the
 * recordings together. The reader from captureClient() shares the same stream objects; it mixes in
 * getBuffer() but takes frames out of the rings only in releaseBuffer().
 */
#include "platform/host/pulse/pulse_process_loopback_client.h"

#include "platform/host/pulse/pulse_audio_client.h"

#include <algorithm>

namespace zolv::platform::host {

namespace {

// The rate mixFormat() offers; initialize() works with the rate of the format it is given.
constexpr std::uint32_t kLoopbackRate = 48000;
// A packet waits for every stream that delivered lately (streams of one sink deliver together,
// though one at a time); one that has been quiet this long is paused and holds no packet up. Nor
// does any stream once the fullest ring is half full.
constexpr qint64 kQuietNs = 200 * kNanosecondsPerMillisecond;

// Mixes one period of every stream that has one waiting into the client's own packet, once every
// stream still delivering has one.
class PulseMixCaptureClient final : public CaptureClient
{
public:
    // m_taken and m_droppedSeen are sized from the member m_streams, which is declared before them
    // and so already filled, while the list was built by moving from the parameter. Both run
    // parallel to m_streams by index. At 480 frames and 2 channels the packet and the scratch
    // buffer hold 960 floats each.
    PulseMixCaptureClient(std::shared_ptr<PulseConnection> connection, std::vector<std::shared_ptr<PulseStream>> streams,
                          std::uint32_t periodFrames, std::uint32_t bufferFrames, std::uint32_t channels)
        : m_connection(std::move(connection)), m_streams(std::move(streams)), m_periodFrames(periodFrames),
          m_bufferFrames(bufferFrames),
          m_channels(channels), m_packet(std::size_t(periodFrames) * channels),
          m_scratch(std::size_t(periodFrames) * channels), m_taken(m_streams.size(), false),
          m_droppedSeen(m_streams.size(), 0)
    {
    }

    // Answers zero or one whole period, never a part of one, by the same test that getBuffer()
    // applies.
    HRESULT nextPacketSize(std::uint32_t &frames) override
    {
        frames = 0;
        if (!m_connection->alive())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (packetReady())
            frames = m_periodFrames;
        return S_OK;
    }

    HRESULT getBuffer(std::uint8_t *&data, std::uint32_t &frames, std::uint32_t &flags, std::uint64_t &devicePosition,
                      std::uint64_t &qpc100ns) override
    {
        data = nullptr;
        frames = flags = 0;
        if (!m_connection->alive())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        // The caller may still be reading m_packet; mixing again before its release would
        // overwrite it.
        if (m_held)
            return AUDCLNT_E_OUT_OF_ORDER;
        if (!packetReady())
            return AUDCLNT_S_BUFFER_EMPTY;
        std::fill(m_packet.begin(), m_packet.end(), 0.0f);
        std::uint64_t newest = 0;
        for (std::size_t index = 0; index < m_streams.size(); ++index) {
            PulseStream &stream = *m_streams[index];
            // Noted per stream so that the release consumes from exactly the streams mixed here. A
            // stream that completes its period between the two calls would otherwise lose frames
            // nobody heard.
            m_taken[index] = stream.capturedFrames() >= m_periodFrames;
            if (!m_taken[index])
                continue;
            stream.peekCaptured(reinterpret_cast<std::uint8_t *>(m_scratch.data()), m_periodFrames);
            // A plain sum without scaling or clipping: samples of 0.75 and 0.5 give 1.25, which a
            // float sample can carry.
            for (std::size_t sample = 0; sample < m_packet.size(); ++sample)
                m_packet[sample] += m_scratch[sample];
            // Consumed plus dropped frames is the stream's own index of its first unread frame:
            // with 960 consumed and 480 dropped, the time asked for is that of frame 1440. The
            // packet takes the latest of these times.
            newest = std::max(newest, stream.captureTime100ns(stream.consumedFrames() + stream.droppedFrames()));
            // Comparing with the count seen last flags each loss once. A loss in one stream marks
            // the whole packet, and frames dropped before this reader was made show in the first
            // packet that includes the stream.
            if (const std::uint64_t dropped = stream.droppedFrames(); dropped != m_droppedSeen[index]) {
                flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
                m_droppedSeen[index] = dropped;
            }
        }
        m_held = true;
        data = reinterpret_cast<std::uint8_t *>(m_packet.data());
        frames = m_periodFrames;
        devicePosition = m_position;
        // The time never runs backwards. The streams that contribute change from packet to packet,
        // so the newest time of this mix can lie before that of the last one.
        qpc100ns = m_lastTime100ns = std::max(newest, m_lastTime100ns);
        return S_OK;
    }

    HRESULT releaseBuffer(std::uint32_t frames) override
    {
        if (!m_connection->alive())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!m_held)
            return AUDCLNT_E_OUT_OF_ORDER;
        // A packet is released whole or not at all. Zero frames gives it back unread: nothing is
        // consumed, the position stays, and the next getBuffer() mixes again from the same place.
        if (frames != 0 && frames != m_periodFrames)
            return AUDCLNT_E_INVALID_SIZE;
        m_held = false;
        for (std::size_t index = 0; index < m_streams.size(); ++index) {
            if (m_taken[index] && frames != 0)
                m_streams[index]->consumeCaptured(frames);
        }
        m_position += frames;
        return S_OK;
    }

private:
    // Ready means that at least one ring holds a period and no active stream still lacks one, or
    // that the fullest ring is half full. With a period of 480 and rings of 9600, streams holding
    // 480 and 100 frames wait while the second still delivers; the wait ends when it reaches 480,
    // falls quiet, or the first reaches 4800.
    bool packetReady() const
    {
        std::uint32_t fullest = 0;
        bool waiting = false;
        for (const std::shared_ptr<PulseStream> &stream : m_streams) {
            const std::uint32_t captured = stream->capturedFrames();
            fullest = std::max(fullest, captured);
            // A stream whose playback ended or paused delivers no more.
            const qint64 lastDelivery = stream->lastDeliveryNs();
            // A failed stream, or one whose last delivery time is 0, holds nothing up; otherwise
            // it would delay the others until a ring was half full.
            if (captured < m_periodFrames && succeeded(stream->health()) && lastDelivery != 0
                && stream->nowNs() - lastDelivery < kQuietNs)
                waiting = true;
        }
        return fullest >= m_periodFrames && (!waiting || fullest >= m_bufferFrames / 2);
    }

    std::shared_ptr<PulseConnection> m_connection;
    std::vector<std::shared_ptr<PulseStream>> m_streams;
    std::uint32_t m_periodFrames;
    std::uint32_t m_bufferFrames;
    std::uint32_t m_channels;
    std::vector<float> m_packet;
    std::vector<float> m_scratch;
    // Streams mixed into the packet now held; meaningful only between getBuffer() and its release.
    std::vector<bool> m_taken;
    std::vector<std::uint64_t> m_droppedSeen; // per stream
    bool m_held = false;
    // Frames released by this reader so far, counted in the mix and not in any one stream.
    std::uint64_t m_position = 0;
    std::uint64_t m_lastTime100ns = 0;
};

} // namespace

PulseProcessLoopbackClient::PulseProcessLoopbackClient(std::shared_ptr<PulseConnection> connection,
                                                       std::vector<Playback> playbacks, std::int64_t period100ns,
                                                       const Clock &clock)
    : m_connection(std::move(connection)), m_playbacks(std::move(playbacks)), m_period100ns(period100ns), m_clock(clock)
{
}

HRESULT PulseProcessLoopbackClient::health() const
{
    return m_connection->alive() ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
}

// A lost connection is reported ahead of a missing initialize(), so callers see the failure that
// matters more.
HRESULT PulseProcessLoopbackClient::initialized() const
{
    if (const HRESULT hr = health(); failed(hr))
        return hr;
    return m_initialized ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
}

HRESULT PulseProcessLoopbackClient::mixFormat(WaveFormatPtr &format)
{
    if (const HRESULT hr = health(); failed(hr))
        return hr;
    // Float samples, the one kind initialize() accepts.
    format = makeWaveFormat(kLoopbackRate, 2, true, 32, 32, true);
    return format ? S_OK : E_OUTOFMEMORY;
}

HRESULT PulseProcessLoopbackClient::devicePeriod(std::int64_t &default100ns, std::int64_t &minimum100ns)
{
    if (const HRESULT hr = health(); failed(hr))
        return hr;
    default100ns = minimum100ns = m_period100ns;
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::isFormatSupportedExclusive(const WAVEFORMATEX *format)
{
    // No exclusive format is ever accepted, so the answer needs neither the connection nor the
    // format's content.
    return format ? AUDCLNT_E_UNSUPPORTED_FORMAT : E_POINTER;
}

// The three unnamed arguments have no effect: the period comes from the constructor and the ring
// size from the period and the rate.
HRESULT PulseProcessLoopbackClient::initialize(ShareMode mode, std::uint32_t, std::int64_t, std::int64_t,
                                               const WAVEFORMATEX *format)
{
    if (const HRESULT hr = health(); failed(hr))
        return hr;
    if (mode == ShareMode::Exclusive)
        return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (!format)
        return E_POINTER;
    if (m_initialized)
        return AUDCLNT_E_ALREADY_INITIALIZED;
    // Mixed as float: the server converts each stream to it.
    if (!isConvertibleFormat(*format) || !isFloatFormat(*format))
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    m_channels = format->nChannels;
    // Multiplied in 64 bits, since 48000 * 100000 for a 10 ms period is 4.8 billion and exceeds 32
    // bits. Divided down, that is 480 frames; a fraction is cut off.
    m_periodFrames = std::uint32_t(std::int64_t(format->nSamplesPerSec) * m_period100ns / k100nsPerSecond);
    // Four periods or a fifth of a second, whichever is more: at 48000 Hz and 480 frames,
    // max(1920, 9600) is 9600. Half a ring is thus at least two periods, so the half-full rule in
    // packetReady() never applies before a period is there.
    m_bufferFrames = std::max(4 * m_periodFrames, format->nSamplesPerSec / 5);
    for (const Playback &playback : m_playbacks) {
        PulseDevice monitor = playback.monitor;
        monitor.channelPositions.clear(); // the stream's own layout
        auto stream = std::make_shared<PulseStream>(m_connection, std::move(monitor), m_clock);
        stream->recordOnlyPlaybackStream(playback.sinkInputIndex);
        // A stream that ended in the meantime is not heard; any other failure is the client's.
        const HRESULT hr = stream->connect(*format, m_periodFrames, m_bufferFrames);
        // An invalidated device can mean one vanished stream or a lost connection. alive() tells
        // them apart, and only the first is passed over.
        if (succeeded(hr))
            m_streams.push_back(std::move(stream));
        else if (hr != AUDCLNT_E_DEVICE_INVALIDATED && hr != AUDCLNT_E_ENDPOINT_CREATE_FAILED)
            return hr;
        else if (!m_connection->alive())
            return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    // Also reached when no stream could be connected; the client then works but has nothing to
    // mix.
    m_initialized = true;
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::setEventHandle(Event &event)
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    // All streams share one event, so a wakeup may come while packetReady() still waits for
    // another stream.
    for (const auto &stream : m_streams)
        stream->setEvent(&event);
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::bufferSize(std::uint32_t &frames)
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    frames = m_bufferFrames;
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::streamLatency(std::int64_t &latency100ns)
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    latency100ns = m_period100ns;
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::currentPadding(std::uint32_t &frames)
{
    frames = 0;
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    // The fullest ring, not the sum, because the streams are laid over each other: 480 and 960
    // frames give 960. Frames count here even before they make a packet.
    for (const auto &stream : m_streams)
        frames = std::max(frames, stream->capturedFrames());
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::start()
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    if (m_running)
        return AUDCLNT_E_NOT_STOPPED;
    for (const auto &stream : m_streams)
        stream->start(); // an ended stream stays silent
    m_running = true;
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::stop()
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    if (!m_running)
        return S_FALSE;
    for (const auto &stream : m_streams)
        stream->stop();
    m_running = false;
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::reset()
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    // Resetting is allowed only between stop() and the next start().
    if (m_running)
        return AUDCLNT_E_NOT_STOPPED;
    for (const auto &stream : m_streams)
        stream->reset();
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::renderClient(std::unique_ptr<RenderClient> &)
{
    return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
}

HRESULT PulseProcessLoopbackClient::captureClient(std::unique_ptr<CaptureClient> &client)
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    // The held packet, position and drop counts belong to the new reader, but the rings are
    // shared: frames consumed by one reader are gone for another. Its shared pointers keep the
    // streams and the connection alive after this client is gone.
    client = std::make_unique<PulseMixCaptureClient>(m_connection, m_streams, m_periodFrames, m_bufferFrames,
                                                    m_channels);
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::clock(std::unique_ptr<AudioClock> &)
{
    return E_NOINTERFACE;
}

} // namespace zolv::platform::host
