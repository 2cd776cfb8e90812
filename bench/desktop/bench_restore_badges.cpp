// Restore badge placement of the node canvas, run by the canvas's own geometry library in a
// QJSEngine: 160 muted connections (32 inputs into 5 groups) against 16 (16 inputs into one group).
// After the Google Benchmark rows it prints the ratio of the two, median and spread over 9 runs taken
// in turn, beside the load average.
#include "bench/desktop/seconds_of.h"

#include <QCoreApplication>
#include <QFile>
#include <QJSEngine>
#include <QJSValue>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kRatioRuns = 9;
constexpr double kRowPitch = 61;
constexpr double kTop = 50 + 27;

// The library without its QML pragma line, as plain script.
QString geometryScript()
{
    QFile file(QStringLiteral(ZOLV_NODE_GEOMETRY_JS));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    return text.remove(QStringLiteral(".pragma library"));
}

struct Layout
{
    QJSEngine engine;
    QJSValue layout;
    QJSValue wires;
    QJSValue area;

    // `inputs` channels each sending to every one of `outputs` groups, every send muted, midpoints
    // staggered as the canvas staggers them.
    Layout(int inputs, int outputs)
    {
        engine.evaluate(geometryScript());
        layout = engine.globalObject().property(QStringLiteral("layoutRestoreBadges"));
        const QJSValue curvePoint = engine.globalObject().property(QStringLiteral("curvePoint"));
        const QJSValue controlProgress = engine.globalObject().property(QStringLiteral("controlProgress"));
        const double height = std::max(inputs, outputs) * kRowPitch + 62;
        wires = engine.newArray();
        int index = 0;
        for (int channel = 0; channel < inputs; ++channel) {
            for (int mix = 0; mix < outputs; ++mix) {
                QJSValue start = engine.newObject();
                start.setProperty(QStringLiteral("x"), 340);
                start.setProperty(QStringLiteral("y"), kTop + channel * kRowPitch);
                QJSValue end = engine.newObject();
                end.setProperty(QStringLiteral("x"), 830);
                end.setProperty(QStringLiteral("y"), kTop + mix * kRowPitch);
                const QJSValue progress = controlProgress.call({mix, outputs, start, end});
                QJSValue wire = engine.newObject();
                wire.setProperty(QStringLiteral("id"), QStringLiteral("send-%1").arg(index));
                wire.setProperty(QStringLiteral("point"), curvePoint.call({start, end, progress}));
                wire.setProperty(QStringLiteral("badged"), true);
                wires.setProperty(index++, wire);
            }
        }
        area = engine.newObject();
        area.setProperty(QStringLiteral("left"), 350);
        area.setProperty(QStringLiteral("right"), 820);
        area.setProperty(QStringLiteral("top"), 12);
        area.setProperty(QStringLiteral("bottom"), height - 12);
        area.setProperty(QStringLiteral("canvasHeight"), height);
    }
    int run() { return layout.call({wires, area}).isError() ? 0 : 1; }
};

void badges(benchmark::State &state, int inputs, int outputs)
{
    Layout layout(inputs, outputs);
    for (auto _ : state)
        benchmark::DoNotOptimize(layout.run());
    state.counters["connections"] = inputs * outputs;
}
void muted160(benchmark::State &state) { badges(state, 32, 5); }
void muted16(benchmark::State &state) { badges(state, 16, 1); }
BENCHMARK(muted160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(muted16)->Unit(benchmark::kMillisecond)->UseRealTime();

void printRatio()
{
    Layout many(32, 5);
    Layout few(16, 1);
    std::vector<double> ratios;
    for (int run = 0; run < kRatioRuns; ++run) {
        const double large = secondsOf([&] { benchmark::DoNotOptimize(many.run()); });
        const double small = secondsOf([&] { benchmark::DoNotOptimize(few.run()); });
        ratios.push_back(large / small);
    }
    std::sort(ratios.begin(), ratios.end());
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("160 muted connections / 16: median %.1f (min %.1f, max %.1f) over %d runs; load average %.2f %.2f %.2f\n",
                ratios[ratios.size() / 2], ratios.front(), ratios.back(), kRatioRuns, load[0], load[1], load[2]);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (geometryScript().isEmpty())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printRatio();
    benchmark::Shutdown();
    return 0;
}
