#pragma once

// The simulated machine's side of an audio session test: endpoints for a headphone output that keeps
// a WAV copy and a microphone playing a 1 kHz tone, measures of what the headphones played, and the
// adoption of a prepared start by its engine (what the device tick does in the program).

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "core/audio/engine/paths/output/output_path.h"
#include "fixtures/tone_measure.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"

#include <QDeadlineTimer>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <vector>

namespace fixture {

// How long a preparation, a confirmation or a retirement of a session may take: seconds on a 2-core
// machine running other tests beside a sanitizer build.
inline constexpr int kSessionStepPatienceMs = 60000;

// The id under which the inventory lists the endpoint with this name.
inline QString inventoryId(const char *endpoint)
{
    return QString::fromLatin1(QByteArray(endpoint).toBase64());
}

inline zolv::platform::host::SimEndpoint simEndpoint(const char16_t *id, zolv::platform::host::SimFlow flow,
                                                     const QString &wavPath = {})
{
    zolv::platform::host::SimEndpoint endpoint;
    endpoint.id = id;
    endpoint.flow = flow;
    endpoint.mixFormat.rate = 48000;
    endpoint.mixFormat.channels = 2;
    endpoint.mixFormat.channelMask = 0;
    endpoint.exclusiveFormats = {endpoint.mixFormat};
    endpoint.capture.signal = zolv::platform::host::SimSignal::Sine;
    endpoint.capture.frequency = kToneHz;
    endpoint.wavPath = wavPath;
    return endpoint;
}

// What one render endpoint of a simulated world played.
struct PlayedSound {
    const zolv::platform::host::SimAudioWorld &world;
    const char16_t *endpointId = u"headphones";

    // The newest `seconds` of what the endpoint played.
    Stretch recent(double seconds) const
    {
        const std::vector<float> samples = world.renderedSamples(endpointId);
        const std::size_t frames = std::size_t(seconds * 48000.0);
        const std::size_t total = samples.size() / 2;
        return total < frames ? Stretch{} : measure(samples, total - frames, frames);
    }
    // Some 50 ms stretch of the tone plays within the patience; a loaded machine may drop blocks
    // now and then, so one clean stretch is enough.
    bool waitForTone(int patienceMs = 20000, double frequency = kToneHz) const
    {
        QDeadlineTimer deadline(patienceMs);
        Stretch tone;
        while (!deadline.hasExpired()) {
            tone = recent(0.05);
            if (tone.rms > 0.01 && std::fabs(tone.crossingHz - frequency) < 100.0)
                return true;
            QTest::qWait(10);
        }
        qWarning("no tone: rms %f, %f Hz", tone.rms, tone.crossingHz);
        return false;
    }
    // The frames written so far (silent ones included).
    std::uint64_t writtenFrames() const { return world.renderStats(endpointId).writtenFrames; }
    // Every frame played from frame `from` on is silent, and the endpoint still keeps them. An output
    // that loses its authority while audible fades out over the authority fade rather than stopping
    // on a step, and the render thread may still be writing that fade when the stop has returned: the
    // frames of one fade after `from` may sound, never louder than the 1 ms before `from`.
    bool silentSince(std::uint64_t from) const
    {
        zolv::platform::host::SimRenderStats stats;
        const std::vector<float> samples = world.renderedSamples(endpointId, &stats);
        const std::uint64_t firstKept = stats.writtenFrames - samples.size() / 2;
        if (from < firstKept)
            return false;
        const std::size_t start = std::size_t(from - firstKept);
        const std::size_t written = std::size_t(stats.writtenFrames - from);
        const std::size_t fade =
            std::min(written, std::size_t(std::ceil(zolv::engine::kAuthorityFadeSeconds * 48000.0)));
        const std::size_t before = std::min<std::size_t>(start, 48);
        const double level = measure(samples, start - before, before).peak;
        return measure(samples, start, fade).peak <= level + 1e-6 && measure(samples, start + fade, written - fade).peak < 1e-6;
    }
    bool waitForSilence(int patienceMs = 10000) const
    {
        QDeadlineTimer deadline(patienceMs);
        while (!deadline.hasExpired()) {
            if (recent(0.05).peak < 1e-6)
                return true;
            QTest::qWait(5);
        }
        return false;
    }
};

inline bool waitForConfirmation(zolv::engine::WasapiAudio &engine,
                                const zolv::engine::WasapiAudio::ConfirmationTicket &ticket)
{
    QString error;
    QDeadlineTimer deadline(kSessionStepPatienceMs);
    while (!deadline.hasExpired()) {
        const std::uint32_t answer = engine.confirmationFailureMessage(ticket, error);
        if (answer != 0)
            return answer == 1;
        QTest::qWait(5);
    }
    return false;
}

// The engine adopts the prepared start (kind 18), confirms it, and the control takes the session
// as running. `ownershipWord`: the word as the start left it.
inline bool adoptPreparedStart(zolv::engine::PreparationJob &job, zolv::engine::AudioDeviceControl &control,
                               std::uint64_t ownershipWord, const zolv::session::MixSettings &mix)
{
    using namespace zolv::engine;
    QString error;
    if (!job.ok) {
        qWarning("preparation: %s", qPrintable(job.message));
        return false;
    }
    WasapiAudio &engine = *job.lease->engine;
    engine.armOwnerToken(*job.lease->record, ownership::tokenOf(ownershipWord));
    const WasapiAudio::ConfirmationTicket ticket = engine.adoptInitialResources(*job.lease->record, mix, error);
    if (ticket.sequence == 0 || !waitForConfirmation(engine, ticket)) {
        qWarning("adoption: %s", qPrintable(error));
        return false;
    }
    control.adoptRunningSession(job.lease);
    return true;
}

// The control's finished preparation within the patience, or null.
inline std::unique_ptr<zolv::engine::PreparationJob> waitForPreparedStart(zolv::engine::AudioDeviceControl &control,
                                                                          int patienceMs = kSessionStepPatienceMs)
{
    std::unique_ptr<zolv::engine::PreparationJob> job;
    QDeadlineTimer deadline(patienceMs);
    while (!(job = control.takePreparedStart()) && !deadline.hasExpired())
        QTest::qWait(5);
    return job;
}

} // namespace fixture
