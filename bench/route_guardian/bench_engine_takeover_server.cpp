// What a crash of the engine costs while it has taken the system playback over, on a private sound
// server laid out as the takeover tests' desk. The ZolvEngine executable takes the "system" sink
// over; then it is killed: its guardian notices the end and puts the default back on the speakers
// (from the SIGKILL until the server's default is the speakers again). With the guardians killed
// too, the next engine start puts it back (from that start). Against one set-default round trip.

#include "bench/route_guardian/load_average.h"
#include "fixtures/guardian_lease_holder.h"
#include "fixtures/home_engine.h"
#include "fixtures/takeover_desk.h"
#include "platform/host/host_system.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

using namespace zolv::platform::host;

const std::u16string kSpeakers = u"pulse:sink:speakers";
const std::u16string kSystem = u"pulse:sink:system";

struct Desk {
    zolv::testing::PulseRouteDesk desk;
    fixture::HomeEngine home{{}, QStringLiteral("Zolv.Engine.v1.takeover-bench")};
    QString error;
    bool ready = false;

    Desk()
    {
        fixture::addTakeoverSinks(desk);
        ready = home.prepare() && desk.start(error);
        if (ready)
            fixture::installServerHost();
    }

    RouteEndpoints &routes() { return *installedHostSystem().routeEndpoints; }

    bool defaultIs(const std::u16string &sink)
    {
        std::u16string id;
        return succeeded(routes().renderDefault(0, id)) && id == sink;
    }

    void waitForDefault(const std::u16string &sink, const QElapsedTimer &since)
    {
        while (!defaultIs(sink) && since.elapsed() < 5000) {
        }
    }

    // An engine of the home that holds the takeover, and its guardians; null (the run skipped) when
    // it did not take the route over.
    std::unique_ptr<QProcess> takenOver(benchmark::State &state, QList<pid_t> &guardians)
    {
        std::unique_ptr<QProcess> engine = home.start(desk.server.address());
        std::unique_ptr<ControlTestClient> client = home.connect();
        int id = 1;
        if (!client || !fixture::startTakeoverAudio(*client, id).value(QStringLiteral("ok")).toBool()
            || !fixture::requestTakeover(*client, id).value(QStringLiteral("ok")).toBool()
            || fixture::ServerEngine::awaitState(*client, fixture::takeoverHolds).isEmpty() || !defaultIs(kSystem)) {
            state.SkipWithError("the engine did not take the route over");
            return nullptr;
        }
        guardians = fixture::guardiansOf(pid_t(engine->processId()));
        return engine;
    }

    // Until the guardians of a killed engine have ended, so that the next lease finds the user free.
    static void awaitEnded(const QList<pid_t> &guardians)
    {
        ControlTestClient::spinUntil(
            [&] { return std::none_of(guardians.begin(), guardians.end(), [](pid_t pid) { return ::kill(pid, 0) == 0; }); },
            10000);
    }
};

Desk &desk()
{
    static Desk shared;
    return shared;
}

void engineKillToRestoredDefault(benchmark::State &state)
{
    Desk &d = desk();
    if (!d.ready) {
        state.SkipWithError(qPrintable(d.error));
        return;
    }
    for (auto _ : state) {
        QList<pid_t> guardians;
        std::unique_ptr<QProcess> engine = d.takenOver(state, guardians);
        if (!engine)
            return;
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(engine->processId()), SIGKILL);
        d.waitForDefault(kSpeakers, clock);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        engine->waitForFinished(5000);
        Desk::awaitEnded(guardians);
    }
    state.counters["load1"] = loadAverage();
}
BENCHMARK(engineKillToRestoredDefault)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->UseManualTime()
    ->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });

void nextStartToRestoredDefault(benchmark::State &state)
{
    Desk &d = desk();
    if (!d.ready) {
        state.SkipWithError(qPrintable(d.error));
        return;
    }
    for (auto _ : state) {
        QList<pid_t> guardians;
        std::unique_ptr<QProcess> engine = d.takenOver(state, guardians);
        if (!engine)
            return;
        ::kill(pid_t(engine->processId()), SIGKILL);
        for (const pid_t guardian : guardians)
            ::kill(guardian, SIGKILL);
        engine->waitForFinished(5000);
        Desk::awaitEnded(guardians);
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<QProcess> next = d.home.start(d.desk.server.address());
        d.waitForDefault(kSpeakers, clock);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        fixture::HomeEngine::stop(*next);
    }
    state.counters["load1"] = loadAverage();
}
BENCHMARK(nextStartToRestoredDefault)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->UseManualTime()
    ->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });

void setDefaultRoundTrip(benchmark::State &state)
{
    Desk &d = desk();
    if (!d.ready) {
        state.SkipWithError(qPrintable(d.error));
        return;
    }
    const std::u16string sinks[] = {kSystem, kSpeakers};
    int next = 0;
    for (auto _ : state) {
        if (failed(d.routes().setRenderDefault(0, sinks[next]))) {
            state.SkipWithError("set-default-sink failed");
            return;
        }
        next ^= 1;
    }
    d.routes().setRenderDefault(0, kSpeakers);
    state.counters["load1"] = loadAverage();
}
BENCHMARK(setDefaultRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(9)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
