/*
 * Answers the audio client calls for a process loopback and leaves the monitor streams themselves
 * to the follower. The follower places monitors in a slot table, and the capture client made here
 * mixes from that same table, so no audio passes through this class. loadTree belongs before
 * initialize, whose first pass already asks the tree which streams are wanted. initialize fixes
 * the period and buffer sizes and starts the follower; buffer, padding, event and transport calls
 * fail until it has succeeded.
 */
#include "platform/host/pulse/loopback/pulse_process_loopback_client.h"

#include "platform/host/pulse/loopback/pulse_mix_capture_client.h"
#include "platform/host/pulse/streams/pulse_audio_client.h"

#include <algorithm>

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kLoopbackRate = 48000;

} // namespace

// Members are built in declaration order: the connection is copied before the follower's argument
// moves it away, and the slots exist before the follower takes them. Keep that order in the class.
PulseProcessLoopbackClient::PulseProcessLoopbackClient(std::shared_ptr<PulseConnection> connection,
                                                       const ProcessSystem &processes,
                                                       PulsePlaybackFollower::Target target, std::int64_t period100ns,
                                                       const Clock &clock)
    : m_connection(connection), m_period100ns(period100ns), m_slots(std::make_shared<PulseMonitorSlots>()),
      m_follower(std::move(connection), processes, target, clock, m_slots)
{
}

// Members go in reverse order, so the follower joins its thread and releases its monitors while
// the slots and the connection are still held here.
PulseProcessLoopbackClient::~PulseProcessLoopbackClient() = default;

bool PulseProcessLoopbackClient::loadTree()
{
    return m_follower.loadTree();
}

HRESULT PulseProcessLoopbackClient::health() const
{
    return m_connection->alive() ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
}

HRESULT PulseProcessLoopbackClient::initialized() const
{
    // Checked first, so a lost connection is reported as such even on a client that was never
    // initialized.
    if (const HRESULT hr = health(); failed(hr))
        return hr;
    return m_initialized ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
}

HRESULT PulseProcessLoopbackClient::mixFormat(WaveFormatPtr &format)
{
    if (const HRESULT hr = health(); failed(hr))
        return hr;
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
    return format ? AUDCLNT_E_UNSUPPORTED_FORMAT : E_POINTER;
}

// The unnamed flags, buffer length and period are ignored: the sizes come from the period given at
// construction.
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
    // Multiplied in 64 bits, since 48000 Hz times a period of 100000 is already 4.8 billion;
    // divided by the units in a second it gives 480 frames. A fraction of a frame is dropped.
    m_periodFrames = std::uint32_t(std::int64_t(format->nSamplesPerSec) * m_period100ns / k100nsPerSecond);
    // At least a fifth of a second: with 480-frame periods at 48000 Hz that is 9600 frames against
    // 1920. Four periods win once a period exceeds 50 ms.
    m_bufferFrames = std::max(4 * m_periodFrames, format->nSamplesPerSec / 5);
    if (const HRESULT hr = m_follower.begin(*format, m_periodFrames, m_bufferFrames); failed(hr))
        return hr;
    // The follower swallows invalidated-device failures as streams that went, so begin can succeed
    // on a connection that died meanwhile.
    if (!m_connection->alive())
        return AUDCLNT_E_DEVICE_INVALIDATED;
    m_initialized = true;
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::setEventHandle(Event &event)
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    // The follower keeps this pointer and gives it to monitors attached later too, so the event
    // must stay alive while the client may signal it.
    m_follower.setEvent(&event);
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
    // The fullest monitor's count, not a sum: the streams are mixed side by side, not one after
    // another.
    frames = m_follower.maximumCaptured();
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::start()
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    if (m_running)
        return AUDCLNT_E_NOT_STOPPED;
    m_follower.setRunning(true);
    m_running = true;
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::stop()
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    // S_FALSE still counts as success, so stopping twice is harmless to a caller that tests for
    // failure.
    if (!m_running)
        return S_FALSE;
    m_follower.setRunning(false);
    m_running = false;
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::reset()
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    if (m_running)
        return AUDCLNT_E_NOT_STOPPED;
    m_follower.resetStreams();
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
    client = std::make_unique<PulseMixCaptureClient>(m_connection, m_slots, m_periodFrames, m_bufferFrames, m_channels);
    return S_OK;
}

HRESULT PulseProcessLoopbackClient::clock(std::unique_ptr<AudioClock> &)
{
    return E_NOINTERFACE;
}

bool PulseProcessLoopbackClient::playbackAbsent() const
{
    return m_follower.playbackAbsent();
}

} // namespace zolv::platform::host
