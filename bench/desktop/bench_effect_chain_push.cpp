// A meter-only state push with the effect chain panel shown, against the same push with the panel
// closed: what the panel adds to every push (its cached rows must not be rebuilt). After the Google
// Benchmark rows it prints the ratio, median and spread over 9 runs taken in turn, beside the load
// average.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kRatioRuns = 9;
constexpr int kPushesPerRun = 2000;

// The scene's view, made on first use and ended before the application object.
std::unique_ptr<QQuickView> &sceneView()
{
    static std::unique_ptr<QQuickView> view;
    return view;
}
QQuickView *scene()
{
    if (!sceneView()) {
        sceneView() = std::make_unique<QQuickView>();
        sceneView()->setSource(QUrl(QStringLiteral("qrc:/bench/ChainPanelScene.qml")));
        sceneView()->show();
    }
    return sceneView().get();
}

void show(bool shown)
{
    scene()->rootObject()->setProperty("shown", shown);
    QCoreApplication::processEvents();
}

// One meter-only push and the event loop turn that follows it (the panel's refresh runs there).
void meterPush(int frame)
{
    QMetaObject::invokeMethod(scene()->rootObject(), "pushMeter", Q_ARG(QVariant, frame));
    QCoreApplication::processEvents();
}

void pushes(benchmark::State &state, bool shown)
{
    show(shown);
    int frame = 0;
    for (auto _ : state)
        meterPush(++frame);
}
void meterPushChainShown(benchmark::State &state) { pushes(state, true); }
void meterPushChainClosed(benchmark::State &state) { pushes(state, false); }
BENCHMARK(meterPushChainShown)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(meterPushChainClosed)->Unit(benchmark::kMicrosecond)->UseRealTime();

double secondsOf(bool shown)
{
    show(shown);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPushesPerRun; ++i)
        meterPush(i);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void printRatio()
{
    std::vector<double> ratios;
    // Taken in turn, each run in the other order, so that neither side always follows a change of view.
    for (int run = 0; run < kRatioRuns; ++run) {
        const bool shownFirst = run % 2 == 1;
        const double first = secondsOf(shownFirst);
        const double second = secondsOf(!shownFirst);
        ratios.push_back(shownFirst ? first / second : second / first);
    }
    std::sort(ratios.begin(), ratios.end());
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("meter-only push, chain shown / closed: median %.3f (min %.3f, max %.3f) over %d runs of %d pushes\n",
                ratios[ratios.size() / 2], ratios.front(), ratios.back(), kRatioRuns, kPushesPerRun);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (!scene()->rootObject())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printRatio();
    std::fflush(stdout);
    benchmark::Shutdown();
    sceneView().reset();
    return 0;
}
