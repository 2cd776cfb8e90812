#pragma once

// A real audio session on the simulated machine: a stereo headphone output that keeps a WAV copy
// and a stereo microphone playing a 1 kHz tone, started through the device work and adopted by
// its engine the way the Runtime's start does.

#include "control_fixture.h"
#include "scripted_preparation.h"

#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/engine_session_preparation.h"
#include "core/audio/engine/bindings/preparation_record.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "platform/host/audio/sim_audio_world.h"
#include "platform/host/timing/services.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTest>

namespace fixture {

inline constexpr double kSessionToneHz = 1000.0;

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
    endpoint.capture.frequency = kSessionToneHz;
    endpoint.wavPath = wavPath;
    return endpoint;
}

inline std::shared_ptr<zolv::engine::EngineSessionPreparation> enginePreparation(zolv::platform::host::SimAudioWorld &world)
{
    zolv::engine::bindSessionGraphLibrary();
    return std::make_shared<zolv::engine::EngineSessionPreparation>(
        zolv::platform::host::realServices(), &world,
        [](std::uint8_t *, std::shared_ptr<zolv::engine::AudioOwnershipWord>) {
            return std::make_unique<ScriptedTransport>(nullptr, false);
        });
}

struct RunningSession {
    RunningSession()
        : world(zolv::platform::host::realServices())
    {
        wavPath = scratch.filePath(QStringLiteral("monitor.wav"));
        world.addEndpoint(simEndpoint(u"headphones", zolv::platform::host::SimFlow::Render, wavPath));
        world.addEndpoint(simEndpoint(u"mic", zolv::platform::host::SimFlow::Capture));
        control = std::make_unique<ControlFixture>(enginePreparation(world));
    }
    ~RunningSession()
    {
        control.reset();
        zolv::engine::setLeaseTeardownObserver({});
    }

    zolv::engine::StartupRoutingPlan plan() const
    {
        zolv::engine::StartupRoutingPlan result = control->headphonePlan();
        result.inputs = QJsonArray{QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("source-mic")},
                                               {QStringLiteral("endpointId"), inventoryId("mic")},
                                               {QStringLiteral("left"), 0},
                                               {QStringLiteral("right"), 1}}};
        return result;
    }

    // Start, preparation, adoption by the engine (kind 18) and its confirmation. The running engine
    // is then lease->engine.
    bool startAndAdopt()
    {
        QString error;
        if (!control->start(plan(), error)) {
            qWarning("start: %s", qPrintable(error));
            return false;
        }
        std::unique_ptr<zolv::engine::PreparationJob> job = control->waitForPrepared();
        if (!job || !job->ok) {
            qWarning("preparation: %s", job ? qPrintable(job->message) : "none");
            return false;
        }
        zolv::engine::WasapiAudio &engine = *job->lease->engine;
        engine.armOwnerToken(*job->lease->record, zolv::engine::ownership::tokenOf(control->claim.wordValue()));
        const zolv::engine::WasapiAudio::ConfirmationTicket ticket =
            engine.adoptInitialResources(*job->lease->record, control->mix, error);
        if (ticket.sequence == 0 || !waitForConfirmation(engine, ticket)) {
            qWarning("adoption: %s", qPrintable(error));
            return false;
        }
        lease = job->lease;
        control->control->adoptRunningSession(job->lease);
        return true;
    }
    bool waitForConfirmation(zolv::engine::WasapiAudio &engine, const zolv::engine::WasapiAudio::ConfirmationTicket &ticket)
    {
        QString error;
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            const std::uint32_t answer = engine.confirmationFailureMessage(ticket, error);
            if (answer != 0)
                return answer == 1;
            QTest::qWait(5);
        }
        return false;
    }

    QTemporaryDir scratch;
    QString wavPath;
    zolv::platform::host::SimAudioWorld world;
    std::unique_ptr<ControlFixture> control;
    std::weak_ptr<zolv::engine::AudioSessionLease> lease;
};

} // namespace fixture
