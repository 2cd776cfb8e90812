// A process icon request as the workspace's application lists make it, through the desktop's own
// icon source (application entries and icon theme): a cache hit against a miss, each iteration of
// the miss on a provider of its own. After the Google Benchmark rows it prints the ratio miss / hit,
// median and spread over 9 runs taken in turn, beside the load average.
#include "apps/desktop/app/image_providers.h"
#include "bench/desktop/seconds_of.h"

#include <QCoreApplication>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kRatioRuns = 9;
const QSize kRequested(32, 32);

QString iconId()
{
    return QStringLiteral("path/") + QString::fromLatin1(QUrl::toPercentEncoding(QCoreApplication::applicationFilePath()));
}

void requestMiss()
{
    zolv::desktop::ProcessIconProvider provider;
    benchmark::DoNotOptimize(provider.requestImage(iconId(), nullptr, kRequested));
}

zolv::desktop::ProcessIconProvider &warmProvider()
{
    static zolv::desktop::ProcessIconProvider provider;
    static const bool warmed = !provider.requestImage(iconId(), nullptr, kRequested).isNull();
    (void)warmed;
    return provider;
}

void requestHit() { benchmark::DoNotOptimize(warmProvider().requestImage(iconId(), nullptr, kRequested)); }

void processIconMiss(benchmark::State &state)
{
    for (auto _ : state)
        requestMiss();
}
BENCHMARK(processIconMiss)->Unit(benchmark::kMicrosecond);

void processIconHit(benchmark::State &state)
{
    for (auto _ : state)
        requestHit();
}
BENCHMARK(processIconHit)->Unit(benchmark::kMicrosecond);

void printRatio()
{
    std::vector<double> ratios;
    for (int run = 0; run < kRatioRuns; ++run) {
        const double miss = secondsOf(requestMiss);
        const double hit = secondsOf(requestHit);
        ratios.push_back(miss / hit);
    }
    std::sort(ratios.begin(), ratios.end());
    double average[3] = {0, 0, 0};
    getloadavg(average, 3);
    std::printf("process icon miss / hit: median %.1f (min %.1f, max %.1f) over %d runs; load average %.2f %.2f %.2f\n",
                ratios[ratios.size() / 2], ratios.front(), ratios.back(), kRatioRuns, average[0], average[1], average[2]);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printRatio();
    benchmark::Shutdown();
    return 0;
}
