/*
 * Plays a calibration tone into a muted render endpoint and listens to that endpoint's own
 * loopback until the detector calls the tone proven or the time budget runs out. One loop on the
 * calling thread drives both streams: check the mute, refill the render buffer, drain the captured
 * packets, ask the detector, pause. Both streams share one stereo float layout of 8 bytes a frame,
 * on which the copying code relies. verifySpareLoopback wraps the run with a device lookup before
 * it and the engine and input checks after it.
 */
#include "platform/route_guardian/native/spare_loopback_check.h"

#include "platform/host/audio/interfaces/audio_loopback.h"
#include "platform/host/timing/wait_result.h"
#include "platform/route_guardian/native/calibration_detector.h"

#include <cstring>

namespace zolv::platform::route_guardian {

using namespace platform::host;

namespace {

constexpr std::uint32_t kLowestRate = 16000;
constexpr std::uint32_t kHighestRate = 192000;
// 400000 units of 100 ns are 40 ms, which is 1920 frames at 48000 Hz.
constexpr std::int64_t kStreamBuffer100ns = 400000;
constexpr std::uint32_t kNoPersist = 0x00080000;
constexpr quint64 kBudgetMs = 900;
// Bounds one capture pass, so that a steady supply of packets cannot keep the loop from refilling
// the render buffer and checking the mute.
constexpr int kPacketsPerPass = 32;
constexpr qint64 kPause100ns = 40000;

// Float stereo in 8-byte blocks: usable as it is, without conversion.
bool isFloatStereo(const WAVEFORMATEX &format)
{
    return isFloatFormat(format) && format.nChannels == 2 && format.wBitsPerSample == 32 && format.nBlockAlign == 8;
}

// The pause between passes, on the services' clock.
void pause(Services &services)
{
    // A missing timer, a failed arming or a wait that ends otherwise falls through to a plain
    // sleep of the same 4 ms.
    Timer *timer = services.threadTimer();
    if (timer && timer->armRelative(kPause100ns) && services.waitOne(timer->handle(), 1000) == kWaitObject0)
        return;
    services.clock().sleepFor(std::chrono::milliseconds(4));
}

// The two running streams of one calibration.
struct CalibrationStreams {
    // Members are destroyed in reverse order, so the player and listener go before the audio
    // clients they came from.
    std::unique_ptr<AudioClient> render;
    std::unique_ptr<AudioClient> capture;
    std::unique_ptr<RenderClient> player;
    std::unique_ptr<CaptureClient> listener;
    std::uint32_t bufferFrames = 0;
};

// Fills the render buffer's free room with the tone; false on any failure.
bool renderPass(CalibrationStreams &streams, const CalibrationDetector &detector, std::uint64_t &frame)
{
    std::uint32_t padding = 0;
    // Padding above the buffer size must be refused here, because the unsigned subtraction below
    // would wrap to a huge room.
    if (failed(streams.render->currentPadding(padding)) || padding > streams.bufferFrames)
        return false;
    // With 1920 buffer frames and 480 still queued, the room is 1440 frames, or 11520 bytes.
    const std::uint32_t room = streams.bufferFrames - padding;
    if (room == 0)
        return true;
    std::uint8_t *data = nullptr;
    if (failed(streams.player->getBuffer(room, data)) || !data)
        return false;
    // The frame counter belongs to the caller and runs on across passes, so the tone continues
    // where the last pass left it.
    for (std::uint32_t i = 0; i < room; ++i, ++frame) {
        const float sample = detector.toneSample(frame);
        std::memcpy(data + 8 * i, &sample, 4);
        std::memcpy(data + 8 * i + 4, &sample, 4);
    }
    return succeeded(streams.player->releaseBuffer(room, 0));
}

// Hands up to a pass's packets to the detector; false on any failure.
bool capturePass(CalibrationStreams &streams, CalibrationDetector &detector)
{
    for (int packet = 0; packet < kPacketsPerPass; ++packet) {
        std::uint32_t frames = 0;
        if (failed(streams.listener->nextPacketSize(frames)))
            return false;
        if (frames == 0)
            return true;
        std::uint8_t *data = nullptr;
        std::uint32_t flags = 0;
        std::uint64_t position = 0;
        std::uint64_t qpc = 0;
        if (failed(streams.listener->getBuffer(data, frames, flags, position, qpc)))
            return false;
        // Told before this packet's samples are added, since the gap lies in front of them.
        if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY)
            detector.discontinuity();
        // A silent packet's bytes are not to be read; its frames still go in as zeros, so the
        // detector gets one sample for each captured frame.
        const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) || !data;
        for (std::uint32_t i = 0; i < frames; ++i) {
            float sample = 0.0f;
            // Only the first channel is read; renderPass writes the same sample to both.
            if (!silent)
                std::memcpy(&sample, data + 8 * i, 4);
            detector.addSample(sample);
        }
        if (failed(streams.listener->releaseBuffer(frames)))
            return false;
    }
    return true;
}

} // namespace

bool loopbackReproducesCalibration(const NativeEndpoints &endpoints, std::u16string_view endpointId)
{
    if (!endpoints.devices || !endpoints.routes || !endpoints.services)
        return false;
    RouteEndpoints &routes = *endpoints.routes;
    // A failed query counts as unmuted, so the run ends when the mute cannot be confirmed.
    const auto stillMuted = [&] {
        bool muted = false;
        return succeeded(routes.mute(endpointId, muted)) && muted;
    };
    CalibrationStreams streams;
    if (failed(endpoints.devices->activate(endpointId, streams.render)) || !streams.render
        || failed(endpoints.devices->activate(endpointId, streams.capture)) || !streams.capture)
        return false;
    // Meant for a muted endpoint only: what it plays must not be heard.
    if (!stillMuted())
        return false;
    WaveFormatPtr mix;
    if (failed(streams.render->mixFormat(mix)) || !mix)
        return false;
    const std::uint32_t rate = mix->nSamplesPerSec;
    if (rate < kLowestRate || rate > kHighestRate)
        return false;
    // Declared outside the branch because format may point into it until both streams are
    // initialized.
    WaveFormatPtr converted;
    const WAVEFORMATEX *format = mix.get();
    std::uint32_t flags = 0;
    if (!isFloatStereo(*mix)) {
        converted = makeWaveFormat(rate, 2, true, 32, 32, false);
        if (!converted)
            return false;
        format = converted.get();
        flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    }
    // Each client must be initialized before its render or capture service and its buffer size can
    // be asked for. A buffer of more than one second, such as over 48000 frames at 48000 Hz, is
    // refused.
    if (failed(streams.render->initialize(ShareMode::Shared, flags | kNoPersist, kStreamBuffer100ns, 0, format))
        || failed(streams.capture->initialize(ShareMode::Shared, flags | AUDCLNT_STREAMFLAGS_LOOPBACK, kStreamBuffer100ns, 0,
                                              format))
        || failed(streams.render->renderClient(streams.player)) || !streams.player
        || failed(streams.capture->captureClient(streams.listener)) || !streams.listener
        || failed(streams.render->bufferSize(streams.bufferFrames)) || streams.bufferFrames < 1
        || streams.bufferFrames > rate)
        return false;
    // Capture starts first so that the loopback is already listening when the tone begins.
    if (failed(streams.capture->start()))
        return false;
    if (failed(streams.render->start())) {
        streams.capture->stop();
        return false;
    }

    Services &services = *endpoints.services;
    const quint64 deadline = services.clock().tickCount64() + kBudgetMs;
    CalibrationDetector detector(rate);
    std::uint64_t frame = 0;
    bool reproduced = false;
    // The budget is checked between passes only, so a pass begun just before the deadline still
    // finishes.
    while (services.clock().tickCount64() < deadline) {
        // The order matters: the mute is confirmed before any further tone is queued.
        if (!stillMuted() || !renderPass(streams, detector, frame) || !capturePass(streams, detector))
            break;
        if (detector.proven()) {
            // The mute may have been lifted during the pass, so proof counts only if the endpoint
            // is muted now as well.
            reproduced = stillMuted();
            break;
        }
        pause(services);
    }
    // Reached on success, failure and time-out alike, so both streams are stopped however the loop
    // ended.
    streams.render->stop();
    streams.capture->stop();
    return reproduced;
}

bool verifySpareLoopback(NativeRouteSession &session, const QByteArray &spareId, const GuardianLiveness &liveness,
                         QByteArray &pendingInput, bool &inputEnded)
{
    const NativeEndpoints &endpoints = session.endpoints();
    const std::u16string id = QString::fromUtf8(spareId).toStdU16String();
    if (!endpoints.devices || failed(endpoints.devices->getDevice(id)) || !loopbackReproducesCalibration(endpoints, id)) {
        session.recordStep(QStringLiteral("spare.loopback"), QString(),
                           QStringLiteral("Muted loopback did not reproduce the calibration signal"));
        return false;
    }
    // An empty callback counts as a failed check; calling it would throw.
    if (!liveness.engineRunning || !liveness.engineRunning())
        return false;
    if (!liveness.pollInput || !liveness.pollInput(pendingInput, inputEnded))
        return false;
    // A line feed means a whole request is waiting. Bytes of an unfinished line do not fail the
    // check and stay in pendingInput for the caller.
    return !inputEnded && !pendingInput.contains('\n');
}

} // namespace zolv::platform::route_guardian
