// The last page of a complete licence document of 16 MiB, as the licence dialog asks for it, against
// one plain read and UTF-8 decode of the same file: what paging costs beyond reading the document.
// After the Google Benchmark rows it prints the ratio of the two, median and spread over 9 runs
// taken in turn, beside the load average.
#include "apps/desktop/backend/backend.h"
#include "bench/desktop/seconds_of.h"

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr qint64 kDocumentBytes = 16777216;
constexpr int kRatioRuns = 9;

QTemporaryDir *productFolder()
{
    static QTemporaryDir folder;
    return &folder;
}

// Lines of mixed ASCII and CJK text, cut to exactly 16 MiB at a whole character.
bool writeDocument(const QString &path)
{
    const QByteArray line = QByteArray("Permission is hereby granted, free of charge, to any person obtaining a copy. ")
                            + QString::fromUtf8("许可证全文，版权所有。").toUtf8() + '\n';
    QByteArray document;
    document.reserve(kDocumentBytes);
    while (document.size() + line.size() <= kDocumentBytes)
        document += line;
    document += QByteArray(kDocumentBytes - document.size(), 'x');
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(document) == document.size();
}

QString documentPath()
{
    return productFolder()->filePath(QStringLiteral("docs/third-party-licenses.txt"));
}

int lastPage(zolv::desktop::Backend &backend)
{
    return backend.thirdPartyLicensePage(0).value(QStringLiteral("pages")).toInt() - 1;
}

qsizetype readAndDecode()
{
    QFile file(documentPath());
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return QString::fromUtf8(file.readAll()).size();
}

void lastLicencePage(benchmark::State &state)
{
    zolv::desktop::Backend backend;
    backend.setProductDirectory(productFolder()->path());
    const int page = lastPage(backend);
    for (auto _ : state) {
        const QVariantMap result = backend.thirdPartyLicensePage(page);
        benchmark::DoNotOptimize(result);
    }
    state.counters["pages"] = page + 1;
}
BENCHMARK(lastLicencePage)->Unit(benchmark::kMillisecond)->UseRealTime();

void readAndDecodeDocument(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(readAndDecode());
}
BENCHMARK(readAndDecodeDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

void printRatio()
{
    zolv::desktop::Backend backend;
    backend.setProductDirectory(productFolder()->path());
    const int page = lastPage(backend);
    std::vector<double> ratios;
    for (int run = 0; run < kRatioRuns; ++run) {
        const double paged = secondsOf([&] { benchmark::DoNotOptimize(backend.thirdPartyLicensePage(page)); });
        const double plain = secondsOf([] { benchmark::DoNotOptimize(readAndDecode()); });
        ratios.push_back(paged / plain);
    }
    std::sort(ratios.begin(), ratios.end());
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("last page of %d / read+decode: median %.2f (min %.2f, max %.2f) over %d runs; load average %.2f %.2f %.2f\n",
                page + 1, ratios[ratios.size() / 2], ratios.front(), ratios.back(), kRatioRuns, load[0], load[1], load[2]);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QDir().mkpath(productFolder()->filePath(QStringLiteral("docs")));
    if (!writeDocument(documentPath()))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printRatio();
    benchmark::Shutdown();
    return 0;
}
