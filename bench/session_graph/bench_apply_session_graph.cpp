// Runtime::applySessionGraph on a running engine over the simulated machine, up to the engine's
// acknowledgement of the installed graph: the default session and a session at every limit of the
// document model (64 sources, 32 channels, 160 sends, 5 mixes). Milliseconds of real time per apply.
#include "bench/session/limit_documents.h"
#include "tests/apps/engine/device_work/running_session.h"
#include "tests/apps/engine/runtime/runtime_over_fakes.h"

#include "core/audio/engine/wasapi_audio.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/graph/session_graph.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

namespace {

using namespace zolv::engine;

void applyOnTheRunningEngine(benchmark::State &state, const QJsonObject &document)
{
    fixture::RunningSession session;
    if (!session.startAndAdopt()) {
        state.SkipWithError("the simulated session did not start");
        return;
    }
    QTemporaryDir root;
    fixture::RuntimeOverFakes world;
    Runtime &runtime = world.make(root.path());
    const std::shared_ptr<AudioSessionLease> lease = session.lease.lock();
    runtime.attachAudioEngine(std::shared_ptr<WasapiAudio>(lease, lease->engine.get()));
    runtime.setAudioRunning(true);
    // The first apply on the engine also pays the first graph's one-time costs.
    QString error;
    if (!runtime.applySessionGraph(document, error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    for (auto _ : state) {
        if (!runtime.applySessionGraph(document, error)) {
            state.SkipWithError(qPrintable(error));
            break;
        }
    }
}

void BM_ApplyDefaultSession(benchmark::State &state)
{
    applyOnTheRunningEngine(state, zolv::session::defaultSessionDocument());
}
BENCHMARK(BM_ApplyDefaultSession)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyMaximalSession(benchmark::State &state)
{
    applyOnTheRunningEngine(state, limit_documents::emptyLimitDocument());
}
BENCHMARK(BM_ApplyMaximalSession)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same documents checked and built into a graph alone, without the engine: what the apply
// costs beyond these is its own bookkeeping and the installation round trip.
void buildAlone(benchmark::State &state, const QJsonObject &document)
{
    for (auto _ : state) {
        zolv::session::GraphSpec description;
        QString error;
        if (!zolv::session::checkSessionDocument(document, description, error)) {
            state.SkipWithError(qPrintable(error));
            break;
        }
        benchmark::DoNotOptimize(zolv::session::SessionGraph::create(description, 48000, 256));
    }
}

void BM_BuildDefaultGraph(benchmark::State &state)
{
    buildAlone(state, zolv::session::defaultSessionDocument());
}
BENCHMARK(BM_BuildDefaultGraph)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildMaximalGraph(benchmark::State &state)
{
    buildAlone(state, limit_documents::emptyLimitDocument());
}
BENCHMARK(BM_BuildMaximalGraph)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
