// A "sessionEdit" fader move of the default session through the Runtime's dispatcher, up to the
// running engine's acknowledgement, on the simulated machine: the live level road (one level
// command) and the full road (a new graph installed; the same move with the channel's name in the
// patch). Milliseconds of real time per edit.
#include "runtime_on_running_engine.h"

#include "core/session/document/default_session_document.h"

namespace {

using namespace zolv::engine;

void moveFaderOnTheRunningEngine(benchmark::State &state, bool fullRoad)
{
    bench_session_graph::RuntimeOnRunningEngine running;
    if (!running.start(state))
        return;
    Runtime &runtime = running.runtime();
    const std::shared_ptr<WasapiAudio> &engine = running.engine;
    QString error;
    if (!runtime.applySessionGraph(zolv::session::defaultSessionDocument(), error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    const std::uint64_t key = engine->monitorBindingKey();
    int step = 0;
    for (auto _ : state) {
        QJsonObject patch{{QStringLiteral("gainDb"), -6.0 - (step++ % 2)}};
        if (fullRoad)
            patch.insert(QStringLiteral("name"), QStringLiteral("麦克风"));
        const QJsonObject reply = runtime.dispatchControlCommand(
            QStringLiteral("sessionEdit"),
            QJsonObject{{QStringLiteral("action"), QStringLiteral("channel.update")},
                        {QStringLiteral("id"), QStringLiteral("channel-mic")},
                        {QStringLiteral("patch"), patch}},
            false);
        if (!reply.value(QStringLiteral("ok")).toBool()) {
            state.SkipWithError(qPrintable(reply.value(QStringLiteral("error")).toString()));
            break;
        }
    }
    // The live road keeps the graph in force; the full road installs one per edit.
    state.counters["graphsInstalled"] = engine->monitorBindingKey() == key ? 0 : 1;
}

void BM_SessionEditLiveLevel(benchmark::State &state)
{
    moveFaderOnTheRunningEngine(state, false);
}
BENCHMARK(BM_SessionEditLiveLevel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionEditFullRoad(benchmark::State &state)
{
    moveFaderOnTheRunningEngine(state, true);
}
BENCHMARK(BM_SessionEditFullRoad)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return bench_session_graph::runBenchmarks(argc, argv);
}
