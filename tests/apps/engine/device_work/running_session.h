#pragma once

// A real audio session on the simulated machine (a stereo headphone output that keeps a WAV copy, a
// stereo microphone playing a 1 kHz tone), started through the device work and adopted by its
// engine as the device tick does in the program.

#include "control_fixture.h"
#include "engine_world.h"

#include <QTemporaryDir>

namespace fixture {

struct RunningSession {
    RunningSession()
        : world(zolv::platform::host::realServices())
    {
        using zolv::platform::host::SimFlow;
        wavPath = scratch.filePath(QStringLiteral("monitor.wav"));
        world.addEndpoint(simEndpoint(u"headphones", SimFlow::Render, wavPath));
        world.addEndpoint(simEndpoint(u"mic", SimFlow::Capture));
        control = std::make_unique<ControlFixture>(enginePreparation(world));
    }
    ~RunningSession()
    {
        // A case that failed half-way leaves its session running: stop it as the engine would before
        // anything it renders from (the case's sources, the world) goes.
        if (control && control->control->runningSession()) {
            control->control->stopAudioDevices();
            control->finishStop();
        }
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

    // Start, preparation, adoption by the engine (kind 18) and its confirmation; the session's lease
    // (holding the running engine) is then in lease.
    bool startAndAdopt()
    {
        QString error;
        if (!control->start(plan(), error)) {
            qWarning("start: %s", qPrintable(error));
            return false;
        }
        std::unique_ptr<zolv::engine::PreparationJob> job = control->waitForPrepared();
        if (!job || !adoptPreparedStart(*job, *control->control, control->claim.wordValue(), control->mix))
            return false;
        lease = job->lease;
        return true;
    }

    QTemporaryDir scratch;
    QString wavPath;
    zolv::platform::host::SimAudioWorld world;
    std::unique_ptr<ControlFixture> control;
    std::weak_ptr<zolv::engine::AudioSessionLease> lease;
};

} // namespace fixture
