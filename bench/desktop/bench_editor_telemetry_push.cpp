// A state push carrying the inspected equaliser's telemetry (512-point spectrum and response, eight
// band responses) with its editor window shown, against the same push with the editor closed: what
// the editor page adds to every push, its repaint included. After the Google Benchmark rows it
// prints the ratio, median and spread over 9 runs taken in turn, beside the load average.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kRatioRuns = 9;
constexpr int kPushesPerRun = 60;

std::unique_ptr<QQmlApplicationEngine> &sceneEngine()
{
    static std::unique_ptr<QQmlApplicationEngine> engine;
    return engine;
}
QObject *scene()
{
    if (!sceneEngine()) {
        sceneEngine() = std::make_unique<QQmlApplicationEngine>();
        sceneEngine()->load(QUrl(QStringLiteral("qrc:/bench/EditorPushScene.qml")));
    }
    return sceneEngine()->rootObjects().isEmpty() ? nullptr : sceneEngine()->rootObjects().constFirst();
}

void show(bool shown)
{
    QMetaObject::invokeMethod(scene(), "show", Q_ARG(QVariant, shown));
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// One push and the event loop turns after it: the page's bindings, then its repaint and frame.
void telemetryPush(int frame)
{
    QMetaObject::invokeMethod(scene(), "push", Q_ARG(QVariant, frame));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

void pushes(benchmark::State &state, bool shown)
{
    show(shown);
    int frame = 0;
    for (auto _ : state)
        telemetryPush(++frame);
}
void telemetryPushEditorShown(benchmark::State &state) { pushes(state, true); }
void telemetryPushEditorClosed(benchmark::State &state) { pushes(state, false); }
BENCHMARK(telemetryPushEditorShown)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(telemetryPushEditorClosed)->Unit(benchmark::kMillisecond)->UseRealTime();

double secondsOf(bool shown)
{
    show(shown);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPushesPerRun; ++i)
        telemetryPush(i);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void printRatio()
{
    std::vector<double> ratios;
    std::vector<double> shownMs;
    // Taken in turn, each run in the other order, so that neither side always follows a change of view.
    for (int run = 0; run < kRatioRuns; ++run) {
        const bool shownFirst = run % 2 == 1;
        const double first = secondsOf(shownFirst);
        const double second = secondsOf(!shownFirst);
        const double shown = shownFirst ? first : second;
        ratios.push_back(shown / (shownFirst ? second : first));
        shownMs.push_back(1000 * shown / kPushesPerRun);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(shownMs.begin(), shownMs.end());
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("equaliser telemetry push, editor shown / closed: median %.2f (min %.2f, max %.2f) over %d runs of %d pushes;"
                " shown %.2f ms a push (median)\n",
                ratios[ratios.size() / 2], ratios.front(), ratios.back(), kRatioRuns, kPushesPerRun, shownMs[shownMs.size() / 2]);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (!scene())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printRatio();
    std::fflush(stdout);
    benchmark::Shutdown();
    sceneEngine().reset();
    return 0;
}
