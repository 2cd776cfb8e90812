// Runtime::applySessionGraph on a running engine over the simulated machine, up to the engine's
// acknowledgement of the installed graph: the default session and a session at every limit of the
// document model (64 sources, 32 channels, 160 sends, 5 mixes). Milliseconds of real time per apply.
#include "bench/session/limit_documents.h"
#include "runtime_on_running_engine.h"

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
    bench_session_graph::RuntimeOnRunningEngine running;
    if (!running.start(state))
        return;
    Runtime &runtime = running.runtime();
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
    return bench_session_graph::runBenchmarks(argc, argv);
}
