#include "platform/host/pulse/streams/pulse_audio_client.h"

#include "platform/host/audio/interfaces/audio_loopback.h"
#include "platform/host/pulse/connection/pulse_served_loop.h"
#include "platform/host/pulse/streams/pulse_stream_services.h"
#include "platform/host/pulse/streams/pulse_stream_time.h"

#include <algorithm>

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kMaxCaptureBufferFrames = 32768;
// The shared periods' step and the shortest of them. A null sink, timer-scheduled, keeps up with
// 2 ms blocks; below that its wakes and the library's round trips take most of each block.
constexpr std::uint32_t kFundamentalPeriodMs = 1;
constexpr std::uint32_t kMinimumPeriodMs = 2;

} // namespace

PulseAudioClient::PulseAudioClient(std::shared_ptr<PulseConnection> connection, PulseDevice device,
                                   std::int64_t period100ns, const Clock &clock)
    : m_stream(std::make_shared<PulseStream>(std::move(connection), std::move(device), clock))
    , m_period100ns(period100ns)
    , m_clock(clock)
{
}

PulseAudioClient::~PulseAudioClient()
{
    if (m_stream->connected())
        m_stream->setEvent(nullptr);
}

std::uint32_t PulseAudioClient::defaultPeriodFrames() const
{
    return std::uint32_t(std::int64_t(m_stream->device().endpoint.sampleRate) * m_period100ns / k100nsPerSecond);
}

std::uint32_t PulseAudioClient::fundamentalPeriodFrames() const
{
    return std::max<std::uint32_t>(1, m_stream->device().endpoint.sampleRate * kFundamentalPeriodMs / 1000);
}

std::uint32_t PulseAudioClient::minimumPeriodFrames() const
{
    return std::min(defaultPeriodFrames(), fundamentalPeriodFrames() * (kMinimumPeriodMs / kFundamentalPeriodMs));
}

HRESULT PulseAudioClient::mixFormat(WaveFormatPtr &format)
{
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    const EndpointDescription &endpoint = m_stream->device().endpoint;
    const std::uint16_t bits = endpoint.isFloat ? 32 : 16;
    format = makeWaveFormat(endpoint.sampleRate, endpoint.channels, endpoint.isFloat, bits, bits, true);
    return format ? S_OK : E_OUTOFMEMORY;
}

HRESULT PulseAudioClient::devicePeriod(std::int64_t &default100ns, std::int64_t &minimum100ns)
{
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    default100ns = m_period100ns;
    const std::uint32_t rate = m_stream->device().endpoint.sampleRate;
    minimum100ns = rate == 0 ? m_period100ns : std::int64_t(minimumPeriodFrames()) * k100nsPerSecond / rate;
    return S_OK;
}

// The server mixes every stream itself: no format is ever accepted for exclusive use. The engine's
// open path takes this result as "the exclusive probe found no format", and both device paths then
// retry the endpoint in shared mode.
HRESULT PulseAudioClient::isFormatSupportedExclusive(const WAVEFORMATEX *format)
{
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    return format ? AUDCLNT_E_UNSUPPORTED_FORMAT : E_POINTER;
}

bool PulseAudioClient::isMixFormat(const WAVEFORMATEX &format) const
{
    const EndpointDescription &endpoint = m_stream->device().endpoint;
    const std::uint16_t bits = endpoint.isFloat ? 32 : 16;
    return format.nSamplesPerSec == endpoint.sampleRate && format.nChannels == endpoint.channels
        && isFloatFormat(format) == endpoint.isFloat && format.wBitsPerSample == bits && validBitsOf(format) == bits
        && format.nBlockAlign == format.nChannels * bits / 8;
}


// What the server converts from and to: 32-bit float or 16-bit integer samples at a rate and channel
// count it handles.
bool isConvertibleFormat(const WAVEFORMATEX &format)
{
    const std::uint16_t bits = isFloatFormat(format) ? 32 : 16;
    return (isFloatFormat(format) || format.wFormatTag == 1 || format.wFormatTag == 0xFFFE)
        && format.wBitsPerSample == bits && validBitsOf(format) == bits && format.nChannels >= 1
        && format.nChannels <= 8 && format.nSamplesPerSec >= 8000 && format.nSamplesPerSec <= 384000
        && format.nBlockAlign == format.nChannels * bits / 8;
}


HRESULT PulseAudioClient::open(const WAVEFORMATEX *format, std::uint32_t periodFrames, bool convert)
{
    if (!format)
        return E_POINTER;
    if (m_stream->connected())
        return AUDCLNT_E_ALREADY_INITIALIZED;
    if (!isMixFormat(*format) && !(convert && isConvertibleFormat(*format)))
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    const std::uint32_t rate = format->nSamplesPerSec;
    // A converted format runs the default period at its own rate.
    const std::uint32_t period =
        periodFrames != 0 ? periodFrames : std::uint32_t(std::int64_t(rate) * m_period100ns / k100nsPerSecond);
    // Playback: two periods and 2 ms, as a shared endpoint buffer; record: room for a device thread
    // held up for 200 ms on a busy machine.
    const std::uint32_t buffer = m_stream->isCapture() ? std::min(std::max(4 * period, rate / 5), kMaxCaptureBufferFrames)
                                                       : 2 * period + (rate + 499) / 500;
    return m_stream->connect(*format, period, buffer);
}

// Exclusive mode is refused as an endpoint that forbids it refuses it (in case a caller skips the
// format probe), which the device paths also answer with their shared retry.
HRESULT PulseAudioClient::initialize(ShareMode mode, std::uint32_t streamFlags, std::int64_t, std::int64_t,
                                     const WAVEFORMATEX *format)
{
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    if (mode == ShareMode::Exclusive)
        return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) {
        if (m_stream->connected())
            return AUDCLNT_E_ALREADY_INITIALIZED;
        if (const HRESULT hr = recordMonitor(); failed(hr))
            return hr;
    }
    return open(format, 0, (streamFlags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0);
}

HRESULT PulseAudioClient::recordMonitor()
{
    const PulseDevice &sink = m_stream->device();
    // Only what a render endpoint plays can be looped back, as on an endpoint of the other kind.
    if (!sink.isSink)
        return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    PulseDevice monitor;
    if (sink.monitorName.empty() || !m_stream->connection()->device(pulseEndpointId(false, sink.monitorName), monitor))
        return AUDCLNT_E_DEVICE_INVALIDATED;
    // The monitor's layout is the sink's; the stream keeps the sink's description, so that the mix
    // format stays the render endpoint's.
    PulseDevice recorded = sink;
    recorded.isSink = false;
    recorded.serverName = monitor.serverName;
    m_stream = std::make_shared<PulseStream>(m_stream->connection(), std::move(recorded), m_clock);
    return S_OK;
}

HRESULT PulseAudioClient::initialized() const
{
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    return m_stream->connected() ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
}

HRESULT PulseAudioClient::queryClient3()
{
    return m_stream->health();
}

// Periods from the minimum to the default in steps of the fundamental period; the default is the
// longest. initializeSharedStream refuses any other period with E_INVALIDARG.
HRESULT PulseAudioClient::sharedEnginePeriod(const WAVEFORMATEX *format, std::uint32_t &defaultPeriod,
                                             std::uint32_t &fundamentalPeriod, std::uint32_t &minPeriod,
                                             std::uint32_t &maxPeriod)
{
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    if (!format || !isMixFormat(*format))
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    defaultPeriod = maxPeriod = defaultPeriodFrames();
    fundamentalPeriod = fundamentalPeriodFrames();
    minPeriod = minimumPeriodFrames();
    return S_OK;
}

HRESULT PulseAudioClient::initializeSharedStream(std::uint32_t, std::uint32_t periodFrames,
                                                 const WAVEFORMATEX *format)
{
    if (const HRESULT hr = m_stream->health(); failed(hr))
        return hr;
    if (format && isMixFormat(*format)) {
        const bool offered = periodFrames >= minimumPeriodFrames() && periodFrames <= defaultPeriodFrames()
            && (periodFrames % fundamentalPeriodFrames() == 0 || periodFrames == defaultPeriodFrames());
        if (!offered)
            return E_INVALIDARG;
    }
    return open(format, periodFrames);
}

// The period the open stream runs (before one is open, the default).
HRESULT PulseAudioClient::currentSharedEnginePeriod(WaveFormatPtr &format, std::uint32_t &periodFrames)
{
    if (const HRESULT hr = mixFormat(format); failed(hr))
        return hr;
    periodFrames = m_stream->connected() ? m_stream->periodFrames() : defaultPeriodFrames();
    return S_OK;
}

HRESULT PulseAudioClient::setEventHandle(Event &event)
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    m_stream->setEvent(&event);
    return S_OK;
}

HRESULT PulseAudioClient::bufferSize(std::uint32_t &frames)
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    frames = m_stream->bufferFrames();
    return S_OK;
}

HRESULT PulseAudioClient::streamLatency(std::int64_t &latency100ns)
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    latency100ns = m_stream->latency100ns();
    return S_OK;
}

bool PulseAudioClient::runningLatency(std::int64_t &latency100ns) const
{
    // A record stream keeps the figure read at connect (its source's configured latency and the
    // fragment it waits for on the server): the running source latency of a sink's monitor reads 0.
    const std::int64_t running = m_stream->running() ? m_stream->sinkLatency100ns() : 0;
    if (running <= 0)
        return false;
    latency100ns = running;
    return true;
}

std::uint64_t PulseAudioClient::playbackGaps() const
{
    return m_stream->serverUnderflows();
}

std::uint32_t PulseAudioClient::takeLongestRequestDelay()
{
    return m_stream->isCapture() ? 0 : m_stream->takeLongestRequestDelay();
}

bool PulseAudioClient::positionSettling() const
{
    return !m_stream->isCapture() && !m_stream->sinkLineSettled();
}

double PulseAudioClient::playedFramesPerSecond() const
{
    return m_stream->isCapture() ? 0.0 : m_stream->sinkFramesPerSecond();
}

// The server asks for frames once the sink has played what it got, not on a clock: a period
// without a request is the timer's, on the client's own thread rather than on the library's.
WaitHandle *PulseAudioClient::periodTimer()
{
    return m_stream->takePeriodTimer();
}

// A connection of the stream's own, on the calling thread, whose loop that thread's waits run: the
// server's message wakes it once, where the shared connection's thread woke it a second time. A
// playback's blocks go through its socket, so the server's releases of them wake nobody. Where
// the server cannot take one now (gone, or stalled), the stream stays on the shared connection,
// whose preparation reports why.
WaitHandle *PulseAudioClient::serveOnCallingThread()
{
    const std::shared_ptr<PulseConnection> &current = m_stream->connection();
    if (current->served())
        return current->servedLoop();
    if (m_stream->connected() || !current->alive() || current->stalled())
        return nullptr;
    std::shared_ptr<PulseConnection> served = PulseConnection::openServed(
        current, m_stream->isCapture() ? PulseConnection::Blocks::SharedMemory : PulseConnection::Blocks::Socket,
        kConnectTimeoutMs, nullptr);
    if (!served)
        return nullptr;
    m_stream = std::make_shared<PulseStream>(served, m_stream->device(), m_clock);
    return served->servedLoop();
}

// A period: the sink's request and the timer's wake each reach the client a wake of the library's
// thread after the sink read, which a paired fill's own slack (a quarter of the engine's block,
// 0.5 ms at 2 ms) did not cover.
std::uint32_t PulseAudioClient::wakeSlackFrames() const
{
    return m_stream && !m_stream->isCapture() ? m_stream->periodFrames() : 0;
}

std::int64_t PulseAudioClient::firstPacketWait100ns() const
{
    return m_stream->running() ? m_stream->firstPacketWait100ns() : 0;
}

HRESULT PulseAudioClient::currentPadding(std::uint32_t &frames)
{
    frames = 0;
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    frames = m_stream->isCapture() ? m_stream->capturedFrames() : m_stream->queuedFrames();
    return S_OK;
}

HRESULT PulseAudioClient::start()
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    if (m_stream->running())
        return AUDCLNT_E_NOT_STOPPED;
    return m_stream->start();
}

HRESULT PulseAudioClient::stop()
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    if (!m_stream->running())
        return S_FALSE;
    return m_stream->stop();
}

HRESULT PulseAudioClient::reset()
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    if (m_stream->running())
        return AUDCLNT_E_NOT_STOPPED;
    return m_stream->reset();
}

HRESULT PulseAudioClient::renderClient(std::unique_ptr<RenderClient> &client)
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    if (m_stream->isCapture())
        return E_NOINTERFACE;
    client = std::make_unique<PulseRenderClient>(m_stream);
    return S_OK;
}

HRESULT PulseAudioClient::captureClient(std::unique_ptr<CaptureClient> &client)
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    if (!m_stream->isCapture())
        return E_NOINTERFACE;
    client = std::make_unique<PulseCaptureClient>(m_stream);
    return S_OK;
}

HRESULT PulseAudioClient::clock(std::unique_ptr<AudioClock> &clock)
{
    if (const HRESULT hr = initialized(); failed(hr))
        return hr;
    clock = std::make_unique<PulseAudioClock>(m_stream);
    return S_OK;
}

} // namespace zolv::platform::host
