#pragma once

// A Runtime over the seam fakes that holds the engine of an audio session running on the simulated
// machine (started the way the device-work tests start it), with a document applied to it.

#include "../device_work/running_session.h"
#include "runtime_over_fakes.h"

#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/wasapi_audio.h"

#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace fixture {

struct RuntimeOnRunningSession
{
    QTemporaryDir root;
    std::unique_ptr<RunningSession> session;
    RuntimeOverFakes world;
    std::shared_ptr<zolv::engine::WasapiAudio> engine;

    zolv::engine::Runtime &runtime() { return *world.runtime; }

    // `prepare` adjusts the seam fakes and `setup` the stored settings before the Runtime is made.
    bool start(const QJsonObject &document, const std::function<void(SeamFakes &)> &prepare = {},
               const std::function<void(QSettings &)> &setup = {})
    {
        session = std::make_unique<RunningSession>();
        if (!session->startAndAdopt())
            return false;
        world.make(root.path(), setup, prepare);
        const std::shared_ptr<zolv::engine::AudioSessionLease> lease = session->lease.lock();
        engine = std::shared_ptr<zolv::engine::WasapiAudio>(lease, lease->engine.get());
        runtime().attachAudioEngine(engine);
        runtime().setAudioRunning(true);
        QString error;
        if (!runtime().applySessionGraph(document, error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return true;
    }

    // The Runtime first: it holds the engine the session owns.
    void stop()
    {
        world.runtime.reset();
        engine.reset();
        session.reset();
    }

    std::uint64_t appliedCommands() const { return engine->data().appliedSequence.load(); }
};

} // namespace fixture
