// The effect editor's frequency plot: what a meter-only state push costs it, against a push with a
// new 512-point spectrum and eight band responses (a full repaint), and against serialising the
// telemetry on every push, which tracking the inputs by reference avoids.

#include "bench/desktop/seconds_of.h"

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
constexpr int kPushesPerRun = 40;

QQuickView *scene()
{
    // Built on the first call, so that call has to come after the QGuiApplication exists; later
    // calls return the same view.
    static std::unique_ptr<QQuickView> view = [] {
        auto made = std::make_unique<QQuickView>();
        made->setSource(QUrl(QStringLiteral("qrc:/bench/EffectPlotScene.qml")));
        made->show();
        return made;
    }();
    return view.get();
}

int paintCount() { return scene()->rootObject()->property("paintCount").toInt(); }

// QML functions take their arguments as QVariant, hence the wrapping. The invocation's result is
// dropped, so a name the scene lacks shows up only as a push without effect.
void call(const char *method, int argument)
{
    QMetaObject::invokeMethod(scene()->rootObject(), method, Q_ARG(QVariant, argument));
}

// One push of a new spectrum, until the plot has painted it.
void spectrumPush(int index)
{
    // Read before the push, so that a paint during the call itself also ends the wait.
    const int before = paintCount();
    call("pushSpectrum", index);
    // Painting happens in later event loop turns. The loop has no timeout: a push that leads to no
    // paint would hang here.
    while (paintCount() == before)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One meter-only push and the event loop turn that follows it.
void meterPush(int index)
{
    call("pushMeter", index);
    QCoreApplication::processEvents();
}

void serialisePush()
{
    QVariant length;
    QMetaObject::invokeMethod(scene()->rootObject(), "serialisedLength", Q_RETURN_ARG(QVariant, length));
    benchmark::DoNotOptimize(length);
}

void newSpectrumRepaint(benchmark::State &state)
{
    int index = 0;
    for (auto _ : state)
        spectrumPush(++index);
}
BENCHMARK(newSpectrumRepaint)->Unit(benchmark::kMillisecond)->UseRealTime();

void meterOnlyPush(benchmark::State &state)
{
    // Painted before the baseline count is taken, so the counter leaves out this repaint and shows
    // only those during the meter pushes.
    spectrumPush(0);
    const int painted = paintCount();
    int index = 0;
    for (auto _ : state)
        meterPush(++index);
    // A total over the whole loop, not a rate: 0 means that no meter push led to a repaint.
    state.counters["repaints"] = paintCount() - painted;
}
BENCHMARK(meterOnlyPush)->Unit(benchmark::kMicrosecond)->UseRealTime();

void serialisedComparison(benchmark::State &state)
{
    spectrumPush(0);
    for (auto _ : state)
        serialisePush();
}
BENCHMARK(serialisedComparison)->Unit(benchmark::kMicrosecond)->UseRealTime();

void printRatios()
{
    std::vector<double> meter, serialised;
    for (int run = 0; run < kRatioRuns; ++run) {
        // The three batches of a run follow one another and have equal push counts, so their ratio
        // is also the ratio per push: 2 ms against 200 ms gives 0.01.
        const double full = secondsOf([] { for (int i = 0; i < kPushesPerRun; ++i) spectrumPush(i); });
        const double meterOnly = secondsOf([] { for (int i = 0; i < kPushesPerRun; ++i) meterPush(i); });
        const double text = secondsOf([] { for (int i = 0; i < kPushesPerRun; ++i) serialisePush(); });
        meter.push_back(meterOnly / full);
        serialised.push_back(text / full);
    }
    std::sort(meter.begin(), meter.end());
    std::sort(serialised.begin(), serialised.end());
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    // With 9 sorted runs, index 9 / 2 = 4 is the true median, four values on either side.
    std::printf("meter-only push / new-spectrum repaint: median %.4f (min %.4f, max %.4f) over %d runs\n",
                meter[meter.size() / 2], meter.front(), meter.back(), kRatioRuns);
    std::printf("serialising the telemetry / new-spectrum repaint: median %.3f (min %.3f, max %.3f) over %d runs\n",
                serialised[serialised.size() / 2], serialised.front(), serialised.back(), kRatioRuns);
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin while the application object is constructed, so this must come
    // first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    // The root object is null when the QML failed to load, and the helpers above use it unchecked.
    if (!scene()->rootObject())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printRatios();
    benchmark::Shutdown();
    return 0;
}
