#include "core/audio/engine/direct/direct_session.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/fixture_hooks.h"
#include "core/audio/engine/paths/input/input_path.h"
#include "core/audio/engine/paths/queue_control/drift_controller.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The direct device session's capture: the engine thread drains its own capture endpoint into the
// capture FIFO at the device rate, and each block reads the FIFO at the engine rate into the
// microphone block. Engine thread only; no allocation.
namespace zolv::engine {

using namespace platform::host;

namespace {

using Data = WasapiAudio::Data;

// The drift ratio moves n/2400 of the way to what the drift law asks per block.
constexpr double kDriftSettleFrames = 2400.0;
constexpr double kTargetMarginSeconds = 0.00005;
constexpr std::uint64_t kTargetSlackFrames = 2;

bool failCapture(Data &data, HRESULT failure)
{
    data.outputFailed.store(1);
    data.hresult.exchange(failure);
    return false;
}

} // namespace

StereoFrame readCaptureFrame(const StreamClient &stream, const std::uint8_t *packet, std::uint32_t frame)
{
    const std::uint8_t *at = packet + std::size_t(frame) * stream.format->nBlockAlign;
    const float left = convertSampleToFloat(at, stream);
    const float right = stream.format->nChannels > 1 ? convertSampleToFloat(at + stream.containerBytes, stream) : left;
    return {left, right};
}

bool WasapiAudio::Data::drainDirectCapture(bool discard)
{
    const FixtureHooks *hooks = fixtureHooks ? acceptedFixtureHooks(*this, FixtureThread::Engine) : nullptr;
    if (hooks && hooks->capture)
        return hooks->capture(*this, discard, hooks->context);
    if (!captureStream || !captureStream->captureClient || !captureStream->format)
        return failCapture(*this, E_UNEXPECTED);
    StreamClient &stream = *captureStream;
    auto *scratch = reinterpret_cast<StereoFrame *>(deviceRateScratchBlock.data());

    const HRESULT hr = takeCapturePackets(*stream.captureClient, [&](const CapturePacket &packet) {
        if (packet.flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY)
            stream.discontinuities.fetch_add(1);
        bool overflow = false;
        for (std::uint32_t done = 0; done < packet.frames;) {
            const std::uint32_t chunk = std::min(kMaxBlockFrames, packet.frames - done);
            for (std::uint32_t i = 0; i < chunk; ++i)
                scratch[i] = (packet.flags & AUDCLNT_BUFFERFLAGS_SILENT) ? StereoFrame{}
                                                                         : readCaptureFrame(stream, packet.data, done + i);
            // Once a chunk did not fit, the rest of the packet is converted but not kept.
            if (!discard && !overflow && !captureFifo.write(scratch, chunk))
                overflow = true;
            done += chunk;
        }
        return overflow ? AUDCLNT_E_BUFFER_SIZE_ERROR : S_OK;
    });
    return succeeded(hr) || failCapture(*this, hr);
}

bool WasapiAudio::Data::captureDirectBlock(std::uint32_t n)
{
    const bool monitorReady = currentOutputPlan || (monitorStream && monitorStream->format);
    if (!captureStream || !captureStream->format || !monitorReady)
        return failCapture(*this, E_UNEXPECTED);
    StreamClient &stream = *captureStream;
    const double rate = stream.format->nSamplesPerSec;
    const auto need = std::uint64_t(std::ceil(double(n) * rate / kEngineSampleRate * kInputNeedFactor));
    const auto margin = std::uint64_t(std::ceil(kTargetMarginSeconds * rate));
    // Packets arrive a period at a time: one period above what a block needs keeps the swing of
    // the queue off empty, and the queue holds at least two periods.
    const std::uint64_t period = stream.periodFrames;
    const std::uint64_t target = std::max<std::uint64_t>(2 * period, need + margin + kTargetSlackFrames + period);
    softwareTargetFrames.exchange(target);

    const std::uint64_t queued = captureFifo.queued();
    if (!primed.load() && queued >= target) {
        primed.store(1);
        resetSincResampler(captureResampler);
        microphoneDcBlocker.reset();
        microphoneGate.reset();
        // A re-prime after running dry starts from the skew learnt so far.
        driftRatio.store(captureDrift.primedRatio());
    }
    std::uint64_t produced = 0;
    double ratio = driftRatio.load();
    if (!primed.load()) {
        primingFrames.fetch_add(n);
    } else {
        const double error = (double(queued) - double(target)) / rate;
        const double desired = captureDrift.step(error, double(n) / kEngineSampleRate, kDriftLimit);
        ratio += (desired - ratio) * std::min(double(n) / kDriftSettleFrames, 1.0);
        driftRatio.store(ratio);
        produced = sourceResampleRead(captureResampler, captureFifo, microphoneBlock.data(), n, ratio);
        if (produced < n) {
            releaseCalibrationSource(microphoneSourceKey.load());
            stream.silentFrames.fetch_add(n - produced);
            rebufferCount.fetch_add(1);
            primed.store(0);
        }
    }
    std::fill(microphoneBlock.begin() + std::ptrdiff_t(2 * produced), microphoneBlock.begin() + std::ptrdiff_t(2 * n),
              0.0f);
    microphoneDcBlocker.process(microphoneBlock.data(), produced);
    microphoneGate.process(microphoneBlock.data(), std::uint32_t(produced), mixSettings.microphoneNoiseGate,
                           mixSettings.microphoneNoiseGateThresholdDb);
    softwareBufferedFrames.exchange(captureFifo.queued());
    correctionPpm.exchange((ratio - 1.0) * 1e6);
    return true;
}

void WasapiAudio::Data::clearDirectCapture()
{
    captureFifo.clear();
    captureDrift.reset();
    resetSincResampler(captureResampler);
    microphoneDcBlocker.reset();
    microphoneGate.reset();
    primed.store(0);
}

bool WasapiAudio::Data::serveDirectCapture()
{
    if ((currentInputPlan && currentInputPlan->replacesDirectInput) || failed(previousHresult.load()))
        return true;
    if (drainDirectCapture(false))
        return true;
    if (!currentOutputPlan)
        return false;
    // The output plan keeps the session going: the capture side starts over.
    releaseCalibrationSource(microphoneSourceKey.load());
    previousHresult.store(hresult.exchange(0));
    outputFailed.store(0);
    clearDirectCapture();
    return true;
}

} // namespace zolv::engine
