#pragma once

// A Runtime over the seam fakes holding the engine of a real audio session on the simulated
// machine, as the session graph benchmarks drive it; and their main, which needs a Qt application.
#include "tests/apps/engine/device_work/running_session.h"
#include "tests/apps/engine/runtime/runtime_over_fakes.h"

#include "core/audio/engine/wasapi_audio.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

namespace bench_session_graph {

struct RuntimeOnRunningEngine
{
    fixture::RunningSession session;
    QTemporaryDir root;
    fixture::RuntimeOverFakes world;
    std::shared_ptr<zolv::engine::WasapiAudio> engine;

    // False (with the benchmark skipped) when the simulated session did not start.
    bool start(benchmark::State &state)
    {
        if (!session.startAndAdopt()) {
            state.SkipWithError("the simulated session did not start");
            return false;
        }
        zolv::engine::Runtime &runtime = world.make(root.path());
        const std::shared_ptr<zolv::engine::AudioSessionLease> lease = session.lease.lock();
        engine = std::shared_ptr<zolv::engine::WasapiAudio>(lease, lease->engine.get());
        runtime.attachAudioEngine(engine);
        runtime.setAudioRunning(true);
        return true;
    }
    zolv::engine::Runtime &runtime() { return *world.runtime; }
};

inline int runBenchmarks(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench_session_graph
