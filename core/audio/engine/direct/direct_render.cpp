/*
 * Moves audio from engine-rate FIFOs to the device buffers of the monitor and live endpoints.
 * openDirectEndpoints comes first, since it creates the streams and gives the converters their
 * rates. After that serveDirectRender fills an endpoint's free room chunk by chunk:
 * renderOutputFrames converts FIFO frames into deviceRateScratchBlock, and writeEndpointFrames
 * turns that block into the device's sample format. Both endpoints share this one scratch block,
 * so a chunk must be written out before the next is rendered.
 */
#include "core/audio/engine/direct/direct_session.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/output/render_step.h"

#include <algorithm>
#include <cstring>

// The direct device session's endpoints and render side: the engine thread opens its own capture,
// monitor and live endpoints, and each render event pulls device-rate frames out of the monitor or
// live FIFO; the monitor's events run the blocks that fill both FIFOs. Engine thread only; nothing
// here allocates once the endpoints are open.
namespace zolv::engine {

using namespace platform::host;

namespace {

// Must not exceed kMaxBlockFrames: renderOutputFrames cuts larger requests to that, and the rest
// of the chunk would then be written from stale scratch.
constexpr std::uint32_t kRenderChunkFrames = 512;
constexpr std::uint64_t kMonitorSlackFrames = 2;
// The live endpoint follows its FIFO's fill: the surplus over one device period, reached over ten
// seconds of engine frames, within ±0.2 %.
constexpr double kLiveDriftSpanFrames = 480000.0;
constexpr double kLiveDriftLimit = 0.002;

std::uint32_t endpointRate(const StreamClient &endpoint)
{
    return endpoint.format ? endpoint.format->nSamplesPerSec : 0;
}

std::uint32_t sampleBytes(const StreamClient &endpoint)
{
    // Without a container size the bit depth decides: 16 bits give 2 bytes. The fallback
    // dereferences the format, so it must be set.
    return endpoint.containerBytes != 0 ? endpoint.containerBytes : endpoint.format->wBitsPerSample / 8u;
}

void installFreshStream(std::unique_ptr<StreamClient> &slot)
{
    if (slot)
        slot->release();
    slot = std::make_unique<StreamClient>();
}

} // namespace

std::uint64_t sourceResampleRead(SincResampler &resampler, StereoFifo<kDirectFifoFrames> &fifo, float *out,
                                 std::uint64_t frames, double ratio)
{
    return runSincResampler(
        resampler,
        [&fifo](float &left, float &right) {
            StereoFrame frame;
            if (!fifo.read(&frame, 1))
                return false;
            left = frame.left;
            right = frame.right;
            return true;
        },
        out, frames, ratio);
}

void writeEndpointFrames(const StreamClient &endpoint, const float *stereo, std::uint32_t frames,
                         std::uint8_t *destination)
{
    const std::uint32_t channels = endpoint.format->nChannels;
    const std::uint32_t stride = endpoint.format->nBlockAlign;
    const std::uint32_t bytes = sampleBytes(endpoint);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float left = stereo[2 * i];
        const float right = stereo[2 * i + 1];
        // Frames advance by the block alignment and channels by the container size: for stereo in
        // 4-byte containers, frame 3 starts at byte 24 and its right sample at byte 28.
        std::uint8_t *frame = destination + std::size_t(i) * stride;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float value = channels == 1 ? (left + right) * 0.5f : c == 0 ? left : c == 1 ? right : 0.0f;
            writeDeviceSample(frame + std::size_t(c) * bytes, bytes, endpoint.validBits, endpoint.isFloat, value);
        }
    }
}

HRESULT WasapiAudio::Data::openDirectEndpoints()
{
    if (!endpointDevices)
        return E_NOINTERFACE; // no endpoint services to open them with
    installFreshStream(captureStream);
    installFreshStream(monitorStream);
    if (liveEndpointId.empty()) {
        if (liveStream)
            liveStream->release();
        liveStream.reset();
    } else {
        installFreshStream(liveStream);
    }
    // All endpoints are opened before the first is started, so a failed open returns with none of
    // them running.
    HRESULT hr = captureStream->open(*endpointDevices, captureEndpointId, true, 0, false);
    if (succeeded(hr))
        hr = monitorStream->open(*endpointDevices, monitorEndpointId, false, 0, false);
    if (succeeded(hr) && liveStream)
        hr = liveStream->open(*endpointDevices, liveEndpointId, false, 0, false);
    if (failed(hr))
        return hr;
    // The converters need the formats that opening provides. Capture converts from device rate to
    // engine rate, the two outputs the other way.
    initSincResampler(captureResampler, endpointRate(*captureStream), kEngineSampleRate);
    initSincResampler(monitorResampler, kEngineSampleRate, endpointRate(*monitorStream));
    if (liveStream)
        initSincResampler(liveResampler, kEngineSampleRate, endpointRate(*liveStream));
    for (StreamClient *stream : {captureStream.get(), monitorStream.get(), liveStream.get()}) {
        if (!stream)
            continue;
        // Set before the call, so a failing start leaves this stage on the stream concerned.
        stream->stage.store(StageStartStream);
        if (failed(hr = stream->client->start()))
            return hr;
    }
    return S_OK;
}

void WasapiAudio::Data::closeDirectEndpoints()
{
    // Only the clients are released; the StreamClient objects stay in their slots until the next
    // open replaces them.
    for (StreamClient *stream : {captureStream.get(), monitorStream.get(), liveStream.get()})
        if (stream)
            stream->releaseClients();
}

PathSnapshot WasapiAudio::Data::directSnapshot(const StreamClient &endpoint) const
{
    const bool cancelled = preparationCancel && preparationCancel->isSet();
    const bool authorized = running.load() && !stopFlag.load() && !failed(hresult.load()) && !forcedMute()
        && !outputHeld.load() && !cancelled;
    PathSnapshot snapshot;
    makePathSnapshot(snapshot, &endpoint, this, deviceRateScratchBlock.data(), 0, ownerWord.get(), ownerState.get(),
                     authorized, 0, 0, 1);
    return snapshot;
}

// Leaves n device-rate frames in the scratch block, padded with silence, and returns how many came
// from the FIFO, or -1 when a block failed.
std::int64_t WasapiAudio::Data::renderOutputFrames(StreamClient &endpoint, bool primary, std::uint32_t frames,
                                                   const PathSnapshot *context)
{
    const std::uint32_t n = std::min(frames, kMaxBlockFrames);
    const PathSnapshot first = context ? *context : directSnapshot(endpoint);
    endpoint.acceptSnapshot(first, directSnapshot(endpoint));
    const std::uint32_t rate = endpointRate(endpoint);
    StereoFifo<kDirectFifoFrames> &fifo = primary ? monitorFifo : liveFifo;
    SincResampler &resampler = primary ? monitorResampler : liveResampler;
    float *scratch = deviceRateScratchBlock.data();

    double ratio = 1.0;
    if (rate == 0) {
        ratio = 0.0; // no format: nothing to convert, silence below
    } else if (primary) {
        // Engine frames for n device frames, rounded up: 512 at 44100 Hz need 558, so with the
        // slack the FIFO is filled to 560. Holding 100, it asks for a block of 460.
        const std::uint64_t need = (std::uint64_t(n) * kEngineSampleRate + rate - 1) / rate;
        for (std::uint64_t held = fifo.queued(); held < need + kMonitorSlackFrames; held = fifo.queued()) {
            const auto block = std::uint32_t(std::min<std::uint64_t>(need + kMonitorSlackFrames - held, kMaxBlockFrames));
            if (!processBlock(block)) {
                endpoint.clearSnapshot();
                return -1;
            }
            // A block that appended nothing (an output plan took over the outputs) would loop forever.
            if (fifo.queued() == held)
                break;
        }
    } else {
        // The live side runs no blocks; it lives on what the monitor's blocks left and steers its
        // reading speed. At a period of 480 engine frames, 960 held give 1 + 480 / 480000 = 1.001,
        // which drains the surplus; an empty FIFO gives 0.999. The limit is reached 960 frames off
        // the period.
        const double held = double(fifo.queued());
        const double periodEngineFrames = double(endpoint.periodFrames) * kEngineSampleRate / rate;
        ratio = 1.0 + std::clamp((held - periodEngineFrames) / kLiveDriftSpanFrames, -kLiveDriftLimit, kLiveDriftLimit);
    }
    const std::uint64_t produced = rate == 0 ? 0 : sourceResampleRead(resampler, fifo, scratch, n, ratio);
    if (produced < n) {
        std::fill(scratch + 2 * produced, scratch + 2 * std::uint64_t(n), 0.0f);
        endpoint.silentFrames.fetch_add(n - produced);
    }
    // `first` dates from before the blocks ran; the second snapshot is taken now, so a stop or
    // mute that arrived meanwhile shows as a difference between them.
    applySupplyFades(endpoint, scratch, produced, n, true, first, directSnapshot(endpoint));
    return std::int64_t(produced);
}

bool WasapiAudio::Data::serveDirectRender(StreamClient &endpoint, bool primary, const PathSnapshot *context)
{
    const auto fail = [&](HRESULT failure) {
        outputFailed.store(1);
        hresult.exchange(failure);
        endpoint.clearSnapshot();
        return false;
    };
    endpoint.acceptSnapshot(context ? *context : directSnapshot(endpoint), directSnapshot(endpoint));
    if (!endpoint.client || !endpoint.renderClient || !endpoint.format)
        return fail(E_UNEXPECTED);
    std::uint32_t padding = 0;
    HRESULT hr = endpoint.client->currentPadding(padding);
    if (failed(hr))
        return fail(hr);
    // More padding than buffer would wrap the unsigned subtraction below into a huge frame count.
    if (padding > endpoint.bufferFrames)
        return fail(AUDCLNT_E_BUFFER_SIZE_ERROR);
    // Fills all the free room in one call: 1056 free frames go out as 512, 512 and 32.
    for (std::uint32_t available = endpoint.bufferFrames - padding; available != 0;) {
        const std::uint32_t n = std::min(available, kRenderChunkFrames);
        // Rendering precedes getBuffer, so no device buffer is held while blocks run or when a
        // failed block returns early.
        if (renderOutputFrames(endpoint, primary, n, nullptr) < 0)
            return false; // the block has recorded its failure
        std::uint8_t *buffer = nullptr;
        if (failed(hr = endpoint.renderClient->getBuffer(n, buffer)))
            return fail(hr);
        // Checked after rendering, so a muted endpoint still consumes its FIFO and keeps its
        // timing. The silent flag makes the device ignore the buffer's contents, which are left
        // unwritten.
        if (forcedMute() || outputHeld.load()) {
            hr = endpoint.renderClient->releaseBuffer(n, AUDCLNT_BUFFERFLAGS_SILENT);
            endpoint.clearSnapshot();
        } else {
            writeEndpointFrames(endpoint, deviceRateScratchBlock.data(), n, buffer);
            hr = endpoint.renderClient->releaseBuffer(n, 0);
        }
        if (failed(hr))
            return fail(hr);
        // Counts only frames the device has accepted, silent ones included.
        endpoint.framesTransferred.fetch_add(n);
        available -= n;
    }
    endpoint.readClockPosition(); // a failing read is ignored
    return true;
}

} // namespace zolv::engine
