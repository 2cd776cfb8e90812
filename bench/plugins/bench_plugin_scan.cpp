// A normal scan run over 50 unchanged bundles, served from the scan cache, against one fresh scan of
// one bundle in a worker process (an explicit rescan), in the same run: the counter "ratio" is the
// cached run's time over the fresh scan's.
#include "plugins/scan/scan_orchestration.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

void cachedRunAgainstFreshScan(benchmark::State &state)
{
    // Bundles, cache and quarantine all live under this directory, which is deleted on return, so
    // each call starts with an empty cache.
    QTemporaryDir dir;
    QStringList modules;
    for (int i = 0; i < 50; ++i) {
        const QString bundle = dir.path() + QStringLiteral("/vst3/Gain%1.vst3").arg(i);
        const QString binary = bundle + QStringLiteral("/Contents/x86_64-linux/Gain%1.so").arg(i);
        // QFile::copy does not create missing directories, so the path inside the bundle has to
        // exist first.
        QDir().mkpath(QFileInfo(binary).absolutePath());
        if (!QFile::copy(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE "/Contents/x86_64-linux/ZolvTestGain.so"), binary)) {
            state.SkipWithError("cannot copy the gain bundle");
            return;
        }
        modules << bundle;
    }
    const QString worker = QStringLiteral(ZOLV_PLUGIN_WORKER);
    const QString cache = dir.path() + "/cache";
    const QString quarantine = dir.path() + "/quarantine";
    // Untimed run that fills the cache; without it the first timed run would scan all 50 bundles
    // afresh.
    const QJsonArray filled = zolv::engine::scanPluginModules(modules, worker, cache, 15000, false, nullptr, quarantine);
    // The size is tested first, so first() is never called on an empty array.
    if (filled.size() != 50 || !filled.first().toObject().value("ok").toBool()) {
        state.SkipWithError("the first scan did not succeed");
        return;
    }
    double cachedMs = 0;
    double freshMs = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        const QJsonArray cached = zolv::engine::scanPluginModules(modules, worker, cache, 15000, false, nullptr, quarantine);
        cachedMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        start = Clock::now();
        // One module only, with the rescan argument true, so the cache entry written above does
        // not answer for it.
        const QJsonArray fresh =
            zolv::engine::scanPluginModules({modules.first()}, worker, cache, 15000, true, nullptr, quarantine);
        freshMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Checked outside both timed spans: the cached run must really have come from the cache,
        // and the fresh scan must have succeeded.
        if (!cached.last().toObject().value("cached").toBool() || !fresh.first().toObject().value("ok").toBool()) {
            state.SkipWithError("a run did not give the expected records");
            return;
        }
    }
    const double iterations = double(state.iterations());
    state.counters["cached_run_50_ms"] = cachedMs / iterations;
    state.counters["fresh_scan_ms"] = freshMs / iterations;
    // The iteration count cancels out, so the totals serve: 20 ms cached against 400 ms fresh
    // gives 0.05.
    state.counters["ratio"] = cachedMs / freshMs;
}

} // namespace

// Wall-clock time is needed because the scan's work happens in another process, whose CPU time is
// not counted here.
BENCHMARK(cachedRunAgainstFreshScan)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_MAIN();
