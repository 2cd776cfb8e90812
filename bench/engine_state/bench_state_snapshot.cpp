// Runtime::buildStateSnapshot on a running engine over the simulated machine with a session at
// every limit of the document model (64 sources, 32 channels, 160 sends, 5 mixes): the whole
// document each push builds, felt as interface lag. The peer figure is the full telemetry of an
// inspected resonance suppressor with its spectra, the largest telemetry section.

#include "bench/session/limit_documents.h"
#include "bench/session_graph/runtime_on_running_engine.h"

#include "apps/engine/state/telemetry/effect_telemetry.h"
#include "apps/engine/state/writing/json_text_object.h"
#include "core/audio/graph/process/analysis_probe.h"
#include "core/session/common/string_hash.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>

namespace {

using namespace zolv::engine;

void BM_StateSnapshotMaximalSession(benchmark::State &state)
{
    bench_session_graph::RuntimeOnRunningEngine running;
    if (!running.start(state))
        return;
    Runtime &runtime = running.runtime();
    QString error;
    if (!runtime.applySessionGraph(limit_documents::emptyLimitDocument(), error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(runtime.buildStateSnapshot());
}
BENCHMARK(BM_StateSnapshotMaximalSession)->Unit(benchmark::kMillisecond)->UseRealTime();

// The running engine's own report, which the device tick makes afresh every 100 ms and the state
// document carries as its "audioIo".
void BM_EngineStatusReport(benchmark::State &state)
{
    bench_session_graph::RuntimeOnRunningEngine running;
    if (!running.start(state))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(running.engine->status());
}
BENCHMARK(BM_EngineStatusReport)->Unit(benchmark::kMicrosecond);

// What the tick and the push spend on the report together: the object, then its text.
void BM_EngineStatusReportWithText(benchmark::State &state)
{
    bench_session_graph::RuntimeOnRunningEngine running;
    if (!running.start(state))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(jsonValueText(running.engine->status()));
}
BENCHMARK(BM_EngineStatusReportWithText)->Unit(benchmark::kMicrosecond);

void BM_FullEffectTelemetry(benchmark::State &state)
{
    zolv::session::graph::AnalysisProbe record;
    record.effectKey = zolv::session::fnv1a64(QStringLiteral("fx-resonance"));
    record.matched = true;
    record.sampleCount = zolv::session::graph::kProbeSamples;
    record.envelopeCount = zolv::session::graph::kEnvelopeBins;
    QJsonArray frequencies, levels;
    for (int k = 0; k < 1024; ++k) {
        frequencies.append(20.0 + k * 19.5);
        levels.append(-60.0);
    }
    EffectTelemetryInputs inputs;
    inputs.sessionDocument = QJsonObject{{QStringLiteral("mixes"), QJsonArray{QJsonObject{
        {QStringLiteral("effects"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("fx-resonance")},
                                                           {QStringLiteral("type"), QStringLiteral("resonance")}}}}}}}};
    inputs.inspectedEffectId = QStringLiteral("fx-resonance");
    inputs.running = true;
    inputs.record = &record;
    inputs.analyzerReport = QJsonObject{{QStringLiteral("available"), true},
                                        {QStringLiteral("effectId"), QString::number(record.effectKey)},
                                        {QStringLiteral("frequencies"), frequencies},
                                        {QStringLiteral("inputDb"), levels},
                                        {QStringLiteral("outputDb"), levels}};
    EffectTelemetry telemetry;
    for (auto _ : state)
        benchmark::DoNotOptimize(telemetry.report(inputs));
}
BENCHMARK(BM_FullEffectTelemetry)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return bench_session_graph::runBenchmarks(argc, argv);
}
