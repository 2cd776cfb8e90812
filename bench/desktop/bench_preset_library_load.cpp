// Reading a stored preset library of 64 presets (about 4 MiB) as the Backend does at start-up, every
// entry checked and its preset parsed and tested against the session model, against one plain
// QJsonDocument::fromJson of the same bytes: what the checks cost beyond parsing. After the Google
// Benchmark rows it prints the ratio of the two, median and spread over 9 runs taken in turn, beside
// the load average.
#include "apps/desktop/presets/preset_library.h"
#include "tests/apps/desktop/presets/preset_samples.h"
#include "bench/desktop/seconds_of.h"

#include <QJsonDocument>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kRatioRuns = 9;

const QByteArray &storedLibrary()
{
    static const QByteArray bytes = [] {
        QVariantList entries;
        const QVariantMap preset = preset_samples::sessionPreset(QString(), preset_samples::largeSession()).toVariantMap();
        for (int index = 0; index < zolv::desktop::kMaxLibraryPresets; ++index) {
            QVariantMap named = preset;
            named.insert("name", QStringLiteral("Preset %1").arg(index));
            entries.append(QVariantMap{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"preset", named}});
        }
        return zolv::desktop::presetLibraryBytes(entries);
    }();
    return bytes;
}

void loadPresetLibrary(benchmark::State &state)
{
    for (auto _ : state) {
        const zolv::desktop::PresetLibraryRead read = zolv::desktop::readPresetLibrary(storedLibrary());
        if (!read.ok)
            state.SkipWithError(qPrintable(read.error));
        benchmark::DoNotOptimize(read);
    }
    state.counters["bytes"] = double(storedLibrary().size());
}
BENCHMARK(loadPresetLibrary)->Unit(benchmark::kMillisecond);

void parseJson(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(storedLibrary()));
}
BENCHMARK(parseJson)->Unit(benchmark::kMillisecond);

void printRatio()
{
    std::vector<double> ratios;
    for (int run = 0; run < kRatioRuns; ++run) {
        const double load = secondsOf([] { benchmark::DoNotOptimize(zolv::desktop::readPresetLibrary(storedLibrary())); });
        const double parse = secondsOf([] { benchmark::DoNotOptimize(QJsonDocument::fromJson(storedLibrary())); });
        ratios.push_back(load / parse);
    }
    std::sort(ratios.begin(), ratios.end());
    double average[3] = {0, 0, 0};
    getloadavg(average, 3);
    std::printf("library load of %d presets (%lld bytes) / fromJson: median %.2f (min %.2f, max %.2f) over %d runs; "
                "load average %.2f %.2f %.2f\n",
                zolv::desktop::kMaxLibraryPresets, qlonglong(storedLibrary().size()), ratios[ratios.size() / 2], ratios.front(),
                ratios.back(), kRatioRuns, average[0], average[1], average[2]);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printRatio();
    benchmark::Shutdown();
    return 0;
}
