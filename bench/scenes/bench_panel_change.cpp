// A panel change through the Runtime's dispatcher ("set"), up to the running engine's
// acknowledgement, on the simulated machine: a monitor mute toggle, whose targets change, is merged
// into the session document and applied as a graph; a side-chain audition toggle leaves both
// targets as they serialise and skips the merge and the graph. Milliseconds of real time per change;
// their ratio is what the skip saves.
#include "bench/session_graph/runtime_on_running_engine.h"

#include "apps/engine/session_graph/session_graph_state.h"
#include "core/session/document/default_session_document.h"
#include "tests/fixtures/session_document_edits.h"

#include <QJsonArray>

namespace {

using namespace zolv::engine;

// The default session without the microphone sends' voice effects (no module on the simulated machine).
QJsonObject benchDocument()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    for (const char *send : {"send-mic-monitor", "send-mic-live"})
        fixture::editEntry(document, "sends", send, [](QJsonObject &entry) { entry.insert("effects", QJsonArray{}); });
    return document;
}

void togglePanelSetting(benchmark::State &state, const char *path, const QJsonValue &on, const QJsonValue &off)
{
    bench_session_graph::RuntimeOnRunningEngine running;
    if (!running.start(state))
        return;
    Runtime &runtime = running.runtime();
    QString error;
    if (!runtime.applySessionGraph(benchDocument(), error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    const std::uint64_t commits = runtime.sessionGraphState().documentCommits;
    int step = 0;
    for (auto _ : state) {
        const QJsonObject reply = runtime.dispatchControlCommand(
            QStringLiteral("set"), QJsonObject{{QStringLiteral("path"), QLatin1String(path)}, {QStringLiteral("value"), step++ % 2 ? off : on}},
            false);
        if (!reply.value(QStringLiteral("ok")).toBool()) {
            state.SkipWithError(qPrintable(reply.value(QStringLiteral("error")).toString()));
            break;
        }
    }
    // Document commits per change: 1 for the merged road, 0 for the skipped one.
    state.counters["commitsPerChange"] =
        double(runtime.sessionGraphState().documentCommits - commits) / double(std::max<std::int64_t>(state.iterations(), 1));
}

void BM_PanelMuteToggle(benchmark::State &state)
{
    togglePanelSetting(state, "monitor.muted", true, false);
}
BENCHMARK(BM_PanelMuteToggle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PanelSidechainAuditionToggle(benchmark::State &state)
{
    togglePanelSetting(state, "sidechainAudition", 3, 0);
}
BENCHMARK(BM_PanelSidechainAuditionToggle)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return bench_session_graph::runBenchmarks(argc, argv);
}
