/*
 * Turns the calls of an audio client into checks and changes on one SimStream, answering with
 * WASAPI result codes. A client starts on an uninitialised stream; initialize or
 * initializeSharedStream tests the request against the endpoint's description and sets the stream
 * up, and until then start, setEventHandle and the service calls are refused. Render, capture and
 * clock services share the stream with the client, and the world's pacer works on it too, so its
 * fields are used under the world's mutex. Calls that return an HRESULT pass through enter, which
 * reports an invalidated device or a planned fault before the arguments are judged.
 */
#include "platform/host/audio/sim_world/sim_audio_client.h"

#include "platform/host/audio/interfaces/audio_loopback.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <thread>

namespace zolv::platform::host {

namespace {

// WASAPI gives buffer and period durations in units of 100 ns, so 30000 means 3 ms.
constexpr double k100nsPerSecond = 1e7;

// What every service handed out on a stream shares: the stream and the entry check of a call.
struct SimStreamService {
    SimStreamService(SimAudioWorld &world, std::shared_ptr<SimStream> stream)
        : world(world)
        , stream(std::move(stream))
    {
    }

    // S_OK when the call may go on. Lock held.
    HRESULT enter(SimCall call)
    {
        // Tested first, so a call on an invalidated stream never reaches takeFaultLocked and is
        // not counted among the world's calls.
        if (stream->invalidated)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        return world.takeFaultLocked(call, stream->endpoint.id);
    }

    // Held by reference, so the world has to outlive its clients and services, which lock its
    // mutex.
    SimAudioWorld &world;
    // Shared with the client and the world: a service that outlives its client still finds the
    // stream in memory, though closed.
    std::shared_ptr<SimStream> stream;
};

// Hands out the stream's one buffer for writing and queues what comes back. The two methods work
// as a pair through heldFrames: while it is not 0 a buffer is out, and another getBuffer is
// refused until that one is released.
struct SimRenderClient final : RenderClient, SimStreamService {
    using SimStreamService::SimStreamService;

    HRESULT getBuffer(std::uint32_t frames, std::uint8_t *&data) override
    {
        const std::lock_guard lock(world.mutex());
        // Cleared before the checks, so a failure or a request for 0 frames leaves the caller with
        // null and no stale pointer.
        data = nullptr;
        if (const HRESULT hr = enter(SimCall::GetBuffer); failed(hr))
            return hr;
        if (stream->heldFrames != 0)
            return AUDCLNT_E_OUT_OF_ORDER;
        // An exclusive stream gives its buffer only as a whole: with bufferFrames 144, a request
        // for 100 is refused, and so is one for 144 while nothing is free. A shared stream gives
        // any count that fits: with 96 frames free, 96 pass and 97 do not.
        if (stream->exclusive ? (frames != stream->bufferFrames || stream->freeFrames() == 0)
                              : frames > stream->freeFrames())
            return AUDCLNT_E_BUFFER_TOO_LARGE;
        if (frames == 0)
            return S_OK;
        stream->heldFrames = frames;
        // Each hand-out begins at the start of the buffer, whatever is already queued; the queue
        // itself is only a count of frames or buffers.
        data = stream->buffer.data();
        return S_OK;
    }

    HRESULT releaseBuffer(std::uint32_t frames, std::uint32_t flags) override
    {
        // The delay set by slowReleases is read under the lock but slept outside it, so the pacer
        // and other threads can go on meanwhile. The lock is then taken afresh, and enter notices
        // a stream that was invalidated during the sleep.
        int delayUs = 0;
        {
            const std::lock_guard lock(world.mutex());
            delayUs = stream->releaseDelayUs;
        }
        if (delayUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        const std::lock_guard lock(world.mutex());
        if (const HRESULT hr = enter(SimCall::ReleaseBuffer); failed(hr))
            return hr;
        if (frames != stream->heldFrames)
            return frames == 0 && stream->heldFrames == 0 ? S_OK : E_INVALIDARG;
        stream->heldFrames = 0;
        const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        // Silent frames are queued and counted as written like others, and silentFrames counts
        // them once more: 480 normal and 480 silent frames give writtenFrames 960 and silentFrames
        // 480.
        stream->keepReleased(stream->buffer.data(), frames, silent);
        stream->stats.writtenFrames += frames;
        if (silent)
            stream->stats.silentFrames += frames;
        // The modes queue in different units: exclusive in whole buffers, shared in frames, which
        // currentPadding reports.
        if (stream->exclusive)
            ++stream->queuedBuffers;
        else
            stream->queuedFrames += frames;
        return S_OK;
    }
};

// Hands out the queued packets from the front, one at a time. A held packet stays in the queue
// until releaseBuffer pops it, so nextPacketSize goes on reporting it meanwhile.
struct SimCaptureClient final : CaptureClient, SimStreamService {
    using SimStreamService::SimStreamService;

    HRESULT nextPacketSize(std::uint32_t &frames) override
    {
        const std::lock_guard lock(world.mutex());
        frames = 0;
        if (const HRESULT hr = enter(SimCall::NextPacketSize); failed(hr))
            return hr;
        if (!stream->packets.empty())
            frames = stream->packets.front().frames;
        return S_OK;
    }

    HRESULT getBuffer(std::uint8_t *&data, std::uint32_t &frames, std::uint32_t &flags, std::uint64_t &devicePosition,
                      std::uint64_t &qpc100ns) override
    {
        const std::lock_guard lock(world.mutex());
        data = nullptr;
        frames = flags = 0;
        if (const HRESULT hr = enter(SimCall::GetBuffer); failed(hr))
            return hr;
        if (stream->packetHeld)
            return AUDCLNT_E_OUT_OF_ORDER;
        // This is a success code, so a caller that tests only for failure must look at frames or
        // data too. devicePosition and qpc100ns are written only when there is a packet.
        if (stream->packets.empty())
            return AUDCLNT_S_BUFFER_EMPTY;
        // A reference, so data points into the queued packet itself and is good until that packet
        // leaves the queue, through releaseBuffer or reset.
        SimCapturePacket &packet = stream->packets.front();
        stream->packetHeld = true;
        data = packet.data.data();
        frames = packet.frames;
        flags = packet.flags;
        devicePosition = packet.devicePosition;
        qpc100ns = packet.qpc100ns;
        return S_OK;
    }

    // The whole packet or nothing: 0 leaves it for the next getBuffer.
    HRESULT releaseBuffer(std::uint32_t frames) override
    {
        const std::lock_guard lock(world.mutex());
        if (const HRESULT hr = enter(SimCall::ReleaseBuffer); failed(hr))
            return hr;
        if (!stream->packetHeld)
            return AUDCLNT_E_OUT_OF_ORDER;
        // A partial count is refused and the packet stays held: for a packet of 480 frames, 480
        // consumes it, 0 puts it back and 240 is an error.
        if (frames != 0 && frames != stream->packets.front().frames)
            return AUDCLNT_E_INVALID_SIZE;
        stream->packetHeld = false;
        if (frames == 0)
            return S_OK;
        // Delivery is counted only on a full release, so a packet put back and read again counts
        // once.
        stream->queuedCaptureFrames -= frames;
        stream->captureStats.deliveredFrames += frames;
        ++stream->captureStats.packets;
        stream->packets.pop_front();
        return S_OK;
    }
};

struct SimAudioClock final : AudioClock, SimStreamService {
    using SimStreamService::SimStreamService;

    HRESULT frequency(std::uint64_t &value) override
    {
        const std::lock_guard lock(world.mutex());
        if (const HRESULT hr = enter(SimCall::ClockFrequency); failed(hr))
            return hr;
        value = stream->format.rate;
        return S_OK;
    }

    HRESULT position(std::uint64_t &value, std::uint64_t &qpc100ns) override
    {
        const std::lock_guard lock(world.mutex());
        if (const HRESULT hr = enter(SimCall::ClockPosition); failed(hr))
            return hr;
        // One reading of the clock serves both results, so position and time stamp belong to the
        // same instant. It is in nanoseconds: 1000000 becomes 10000 units of 100 ns.
        const qint64 now = world.nowNs();
        value = std::uint64_t(stream->positionAt(now) * stream->endpoint.clockPositionScale);
        qpc100ns = std::uint64_t(now / 100);
        return S_OK;
    }
};

// Reduces a WAVEFORMATEX to the fields the stream keeps. containerBits is the room a sample takes
// in the buffer, validBits the part of it in use.
SimFormat simFormatOf(const WAVEFORMATEX &format)
{
    SimFormat result;
    result.rate = format.nSamplesPerSec;
    result.channels = format.nChannels;
    result.isFloat = isFloatFormat(format);
    result.containerBits = format.wBitsPerSample;
    result.validBits = std::uint16_t(validBitsOf(format));
    result.extensible = format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    // The mask lies beyond the plain WAVEFORMATEX, so it is read only when cbSize says the extra
    // bytes are there. Otherwise channelMask keeps its default.
    if (result.extensible && format.cbSize >= kExtensibleExtraBytes)
        result.channelMask = reinterpret_cast<const WAVEFORMATEXTENSIBLE &>(format).dwChannelMask;
    return result;
}

} // namespace

SimAudioClient::SimAudioClient(SimAudioWorld &world, std::shared_ptr<SimStream> stream)
    : m_world(world)
    , m_stream(std::move(stream))
{
}

// Ends the stream without freeing it: the world keeps its share, so statistics stay readable, and
// closed makes the pacer skip it. The event belongs to the caller and may go away after the
// client, so the pointer is dropped here under the lock.
SimAudioClient::~SimAudioClient()
{
    const std::lock_guard lock(m_world.mutex());
    if (m_stream->running)
        m_stream->halt(m_world.nowNs());
    m_stream->closed = true;
    m_stream->event = nullptr;
    if (m_stream->wav)
        m_stream->wav->close();
}

HRESULT SimAudioClient::enter(SimCall call)
{
    if (m_stream->invalidated)
        return AUDCLNT_E_DEVICE_INVALIDATED;
    return m_world.takeFaultLocked(call, m_stream->endpoint.id);
}

// Like devicePeriod and streamLatency, answers from the endpoint's description and so works before
// initialize.
HRESULT SimAudioClient::mixFormat(WaveFormatPtr &format)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::MixFormat); failed(hr))
        return hr;
    format = m_stream->endpoint.mixFormat.make();
    return format ? S_OK : E_OUTOFMEMORY;
}

HRESULT SimAudioClient::devicePeriod(std::int64_t &default100ns, std::int64_t &minimum100ns)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::DevicePeriod); failed(hr))
        return hr;
    default100ns = m_stream->endpoint.defaultPeriod100ns;
    minimum100ns = m_stream->endpoint.minimumPeriod100ns;
    return S_OK;
}

// Searches the same list with the same match as an exclusive initialize does.
HRESULT SimAudioClient::isFormatSupportedExclusive(const WAVEFORMATEX *format)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::IsFormatSupported); failed(hr))
        return hr;
    if (!format)
        return E_POINTER;
    const auto &accepted = m_stream->endpoint.exclusiveFormats;
    const bool found = std::any_of(accepted.begin(), accepted.end(),
                                   [format](const SimFormat &candidate) { return candidate.matches(*format); });
    return found ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
}

// Two periods plus 2 ms of frames, rounded up, unless the endpoint fixes a size. At 48000 Hz with
// a period of 480 this gives 960 + 96 = 1056; at 44100 Hz with 441 it gives 882 + 89 = 971, the 89
// coming from 88.2.
std::uint32_t SimAudioClient::sharedBufferFor(std::uint32_t periodFrames) const
{
    const SimEndpoint &endpoint = m_stream->endpoint;
    if (endpoint.sharedBufferFrames != 0)
        return endpoint.sharedBufferFrames;
    return 2 * periodFrames + (endpoint.mixFormat.rate + 499) / 500;
}

// Called only after the checks of an initialisation have passed, so a refused attempt leaves the
// stream unset and the client can try again with other arguments.
void SimAudioClient::prepareStream(bool exclusive, const SimFormat &format, std::uint32_t bufferFrames,
                                   std::uint32_t periodFrames)
{
    SimStream &stream = *m_stream;
    stream.initialized = true;
    stream.exclusive = exclusive;
    stream.format = format;
    // Bytes of one frame over its channels: 2 channels of 16 bits give 4, 2 channels of 32 bits
    // give 8.
    stream.blockAlign = std::uint32_t(format.channels) * format.containerBits / 8;
    stream.bufferFrames = bufferFrames;
    stream.periodFrames = periodFrames;
    stream.buffer.assign(std::size_t(bufferFrames) * stream.blockAlign, 0);
    // Room for the samples kept for inspection, with a negative setting taken as none: 0.5 s of
    // stereo at 48000 Hz is 24000 frames, or 48000 floats.
    const double keptFrames = std::max(0.0, stream.endpoint.keptSeconds) * format.rate;
    stream.kept.assign(std::size_t(keptFrames) * format.channels, 0.0f);
    if (!stream.endpoint.wavPath.isEmpty())
        stream.wav = std::make_unique<WavWriter>(stream.endpoint.wavPath, format.rate, format.channels);
}

// A shared stream must use the mix format and takes its sizes from the endpoint, so buffer100ns
// and period100ns matter only in exclusive mode. There the checks run in the order permission,
// format, period, size in frames, and the first that fails decides the result code.
HRESULT SimAudioClient::initialize(ShareMode mode, std::uint32_t streamFlags, std::int64_t buffer100ns,
                                   std::int64_t period100ns, const WAVEFORMATEX *format)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::Initialize); failed(hr))
        return hr;
    if (!format)
        return E_POINTER;
    if (m_stream->initialized)
        return AUDCLNT_E_ALREADY_INITIALIZED;
    const SimEndpoint &endpoint = m_stream->endpoint;
    const SimFormat requested = simFormatOf(*format);
    const bool loopback = (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    // Only what a render endpoint plays can be looped back, and only in shared mode.
    if (loopback && endpoint.flow != SimFlow::Render)
        return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (loopback && mode != ShareMode::Shared)
        return E_INVALIDARG;
    if (mode == ShareMode::Shared) {
        if (!endpoint.mixFormat.matches(*format))
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        // Multiplied in 64 bits: 48000 Hz times a 10 ms period of 100000 is 4800000000, more than
        // 32 bits hold. Divided by 10000000 it gives 480 frames.
        const auto period = std::uint32_t(std::int64_t(requested.rate) * endpoint.defaultPeriod100ns / 10000000);
        prepareStream(false, requested, sharedBufferFor(period), period);
        // The ring takes what the pacer passes on from the endpoint's render streams, as
        // interleaved samples: stereo at 48000 Hz needs 96000 floats.
        if (loopback) {
            m_stream->loopback = true;
            m_stream->heardRing.assign(std::size_t(requested.rate) * requested.channels, 0.0f); // one second
        }
        return S_OK;
    }
    if (!endpoint.exclusiveAllowed)
        return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    const auto &accepted = endpoint.exclusiveFormats;
    if (std::none_of(accepted.begin(), accepted.end(),
                     [format](const SimFormat &candidate) { return candidate.matches(*format); }))
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    // An exclusive buffer is exactly one period long, so the two durations must be equal, and not
    // below the device's minimum.
    if (period100ns < endpoint.minimumPeriod100ns || buffer100ns != period100ns)
        return AUDCLNT_E_INVALID_DEVICE_PERIOD;
    // Rounded to the nearest frame because a duration in 100 ns units seldom hits a whole one:
    // 29024 units at 44100 Hz are 127.996 frames, and cutting off would give 127 instead of 128.
    const auto frames = std::uint32_t(std::llround(double(buffer100ns) * requested.rate / k100nsPerSecond));
    // Refused before the stream is set up, so the caller can ask bufferSize for the aligned count,
    // work out the matching duration and call initialize again.
    if (endpoint.alignedBufferFrames != 0 && frames != endpoint.alignedBufferFrames)
        return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
    if (frames == 0 || frames > endpoint.maxBufferFrames)
        return AUDCLNT_E_BUFFER_SIZE_ERROR;
    prepareStream(true, requested, frames, frames);
    return S_OK;
}

// Only tells whether engine periods are offered. The three engine period methods below test
// hasEnginePeriods themselves and do not depend on this call having been made.
HRESULT SimAudioClient::queryClient3()
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::QueryClient3); failed(hr))
        return hr;
    return m_stream->endpoint.hasEnginePeriods ? S_OK : E_NOINTERFACE;
}

HRESULT SimAudioClient::sharedEnginePeriod(const WAVEFORMATEX *format, std::uint32_t &defaultPeriod,
                                           std::uint32_t &fundamentalPeriod, std::uint32_t &minPeriod,
                                           std::uint32_t &maxPeriod)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::SharedEnginePeriod); failed(hr))
        return hr;
    const SimEndpoint &endpoint = m_stream->endpoint;
    if (!endpoint.hasEnginePeriods)
        return E_NOINTERFACE;
    if (!format || !endpoint.mixFormat.matches(*format))
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    defaultPeriod = endpoint.defaultEnginePeriod;
    fundamentalPeriod = endpoint.fundamentalPeriod;
    minPeriod = endpoint.minEnginePeriod;
    maxPeriod = endpoint.maxEnginePeriod;
    return S_OK;
}

// Shared initialisation with a period chosen in frames. The stream flags are ignored, so a
// loopback stream can only come from initialize.
HRESULT SimAudioClient::initializeSharedStream(std::uint32_t, std::uint32_t periodFrames, const WAVEFORMATEX *format)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::InitializeSharedStream); failed(hr))
        return hr;
    const SimEndpoint &endpoint = m_stream->endpoint;
    if (!endpoint.hasEnginePeriods)
        return E_NOINTERFACE;
    if (!format)
        return E_POINTER;
    if (m_stream->initialized)
        return AUDCLNT_E_ALREADY_INITIALIZED;
    if (!endpoint.mixFormat.matches(*format))
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    // The period must lie in the range and be a multiple of the fundamental one. With a range of
    // 128 to 480 and a fundamental period of 32, 160 passes and 200 fails, leaving a remainder of
    // 8. The test for 0 has to come before the modulo, which would otherwise divide by zero.
    if (periodFrames < endpoint.minEnginePeriod || periodFrames > endpoint.maxEnginePeriod
        || endpoint.fundamentalPeriod == 0 || periodFrames % endpoint.fundamentalPeriod != 0)
        return E_INVALIDARG;
    prepareStream(false, simFormatOf(*format), sharedBufferFor(periodFrames), periodFrames);
    // Makes currentSharedEnginePeriod report this stream's own period and not the endpoint's
    // default.
    m_stream->modernShared = true;
    return S_OK;
}

HRESULT SimAudioClient::currentSharedEnginePeriod(WaveFormatPtr &format, std::uint32_t &periodFrames)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::CurrentSharedEnginePeriod); failed(hr))
        return hr;
    const SimEndpoint &endpoint = m_stream->endpoint;
    if (!endpoint.hasEnginePeriods)
        return E_NOINTERFACE;
    // A copy, so the reported engine rate can differ from the mix format while the endpoint's
    // description stays as it is.
    SimFormat engineFormat = endpoint.mixFormat;
    if (endpoint.reportedEngineRate != 0)
        engineFormat.rate = endpoint.reportedEngineRate;
    format = engineFormat.make();
    if (!format)
        return E_OUTOFMEMORY;
    // A described period wins. Without one, a stream opened by initializeSharedStream with 128
    // frames reports 128, while one opened by initialize, or not opened yet, reports the default.
    if (endpoint.reportedEnginePeriod != 0)
        periodFrames = endpoint.reportedEnginePeriod;
    else
        periodFrames = m_stream->modernShared ? m_stream->periodFrames : endpoint.defaultEnginePeriod;
    return S_OK;
}

HRESULT SimAudioClient::setEventHandle(Event &event)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::SetEventHandle); failed(hr))
        return hr;
    if (!m_stream->initialized)
        return AUDCLNT_E_NOT_INITIALIZED;
    // Kept as a bare pointer, so the event must live until another replaces it or the client is
    // destroyed.
    m_stream->event = &event;
    return S_OK;
}

HRESULT SimAudioClient::bufferSize(std::uint32_t &frames)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::BufferSize); failed(hr))
        return hr;
    if (!m_stream->initialized) {
        // After a not-aligned refusal the size query reports the aligned buffer.
        if (m_stream->endpoint.alignedBufferFrames == 0)
            return AUDCLNT_E_NOT_INITIALIZED;
        frames = m_stream->endpoint.alignedBufferFrames;
        return S_OK;
    }
    frames = m_stream->bufferFrames;
    return S_OK;
}

HRESULT SimAudioClient::streamLatency(std::int64_t &latency100ns)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::StreamLatency); failed(hr))
        return hr;
    latency100ns = m_stream->endpoint.streamLatency100ns;
    return S_OK;
}

// In shared mode, the frames queued and not yet played, capped at the buffer size.
HRESULT SimAudioClient::currentPadding(std::uint32_t &frames)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::CurrentPadding); failed(hr))
        return hr;
    if (!m_stream->initialized)
        return AUDCLNT_E_NOT_INITIALIZED;
    // Exclusive streams report no padding: they hand out whole buffers.
    frames = m_stream->exclusive ? 0 : std::min(m_stream->queuedFrames, m_stream->bufferFrames);
    return S_OK;
}

// Does not pass through enter, so it is neither counted nor made to fail, and it still answers on
// an invalidated stream.
std::int64_t SimAudioClient::firstPacketWait100ns() const
{
    const std::lock_guard lock(m_world.mutex());
    return m_stream->firstPacketWaitNs(m_world.nowNs()) / 100;
}

HRESULT SimAudioClient::start()
{
    {
        const std::lock_guard lock(m_world.mutex());
        if (const HRESULT hr = enter(SimCall::Start); failed(hr))
            return hr;
        if (!m_stream->initialized)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (m_stream->running)
            return AUDCLNT_E_NOT_STOPPED;
        m_stream->begin(m_world.nowNs());
    }
    // The pacer may be asleep with no deadline at all, so it must be woken to notice the new
    // stream. The lock is released first, so that it does not wake only to wait for this thread.
    m_world.wakePacer();
    return S_OK;
}

HRESULT SimAudioClient::stop()
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::Stop); failed(hr))
        return hr;
    if (!m_stream->initialized)
        return AUDCLNT_E_NOT_INITIALIZED;
    // A success code: stopping twice is no error, whereas starting twice is.
    if (!m_stream->running)
        return S_FALSE;
    m_stream->halt(m_world.nowNs());
    return S_OK;
}

// Empties the queues and winds the position back to 0 for the next start; the stream must be
// stopped first. Format, buffer size, event and services stay in place, and the statistics go on
// counting.
HRESULT SimAudioClient::reset()
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::Reset); failed(hr))
        return hr;
    if (!m_stream->initialized)
        return AUDCLNT_E_NOT_INITIALIZED;
    if (m_stream->running)
        return AUDCLNT_E_NOT_STOPPED;
    m_stream->queuedFrames = 0;
    m_stream->queuedBuffers = 0;
    m_stream->positionFrames = 0.0;
    m_stream->packets.clear();
    m_stream->packetHeld = false;
    m_stream->queuedCaptureFrames = 0;
    m_stream->heardFrames = m_stream->cutFrames = 0;
    ++m_stream->stats.resets;
    return S_OK;
}

HRESULT SimAudioClient::renderClient(std::unique_ptr<RenderClient> &client)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::RenderService); failed(hr))
        return hr;
    if (!m_stream->initialized)
        return AUDCLNT_E_NOT_INITIALIZED;
    // captureClient makes the opposite test, so a stream offers one of the two services and never
    // both. The service shares the stream and does not need this client to stay alive.
    if (m_stream->capturing())
        return E_NOINTERFACE;
    client = std::make_unique<SimRenderClient>(m_world, m_stream);
    return S_OK;
}

HRESULT SimAudioClient::captureClient(std::unique_ptr<CaptureClient> &client)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::CaptureService); failed(hr))
        return hr;
    if (!m_stream->initialized)
        return AUDCLNT_E_NOT_INITIALIZED;
    if (!m_stream->capturing())
        return E_NOINTERFACE;
    client = std::make_unique<SimCaptureClient>(m_world, m_stream);
    return S_OK;
}

HRESULT SimAudioClient::clock(std::unique_ptr<AudioClock> &clock)
{
    const std::lock_guard lock(m_world.mutex());
    if (const HRESULT hr = enter(SimCall::ClockService); failed(hr))
        return hr;
    if (!m_stream->initialized)
        return AUDCLNT_E_NOT_INITIALIZED;
    // Tested after initialized, so a stream not yet set up reports that first, even on an endpoint
    // without a clock.
    if (!m_stream->endpoint.hasClock)
        return E_NOINTERFACE;
    clock = std::make_unique<SimAudioClock>(m_world, m_stream);
    return S_OK;
}

} // namespace zolv::platform::host
