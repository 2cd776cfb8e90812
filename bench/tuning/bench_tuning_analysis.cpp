// One pass of the tuning analysis over a capture of espeak-ng speech (2 s of room, 6 s of voice):
// the open-source strategy on an empty chain (its threshold search renders the whole candidate
// chain per trial) and the built-in strategy on the "singing" chain (one render of the compressor's
// input, detector replays, a verification render with its safety tail, the de-esser evidence).
// "ofCapture" is the pass's real time as a fraction of the capture's 8 s.
#include "apps/engine/tuning/analysis/tuning_analysis.h"
#include "apps/engine/tuning/analysis/spoken_capture.h"
#include "apps/engine/tuning/analysis/tuning_test_material.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace zolv::engine;
using namespace zolv::testing::tuning;

const zolv::SmartTuning::CaptureState &spokenState()
{
    static const zolv::SmartTuning::CaptureState state = captureStateOf(
        spokenCapture(QStringLiteral("The quick brown fox jumps over the lazy dog while seven singers sing softly "
                                     "near the sea shore."))
            .samples);
    return state;
}

void analysePass(benchmark::State &state, const QJsonObject &document)
{
    if (!spokenState().capture || !spokenState().evaluate().ok) {
        state.SkipWithError("espeak-ng and sox make the capture");
        return;
    }
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const TuningProposalResult result =
            analyzeTuningCapture(document, kChannel, kSource, 1, spokenState(), nullptr, {});
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result.ok) {
            state.SkipWithError(qPrintable(result.error));
            return;
        }
    }
    state.counters["ofCapture"] = seconds / double(state.iterations()) / 8.0;
}

void BM_OpenSourceStrategy(benchmark::State &state)
{
    analysePass(state, withChain(singingDocument(), {}));
}
BENCHMARK(BM_OpenSourceStrategy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_BuiltInStrategy(benchmark::State &state)
{
    analysePass(state, singingDocument());
}
BENCHMARK(BM_BuiltInStrategy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
