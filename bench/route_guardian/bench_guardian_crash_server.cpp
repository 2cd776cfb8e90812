// What the guardian's protection costs on a private sound server. A killed engine: from its SIGKILL
// until the server's default is back on the speakers (the guardian notices the engine's end and
// rolls back), against one set-default-sink round trip. A holding pass of a lease (the ingress's
// state and the two managed roles' defaults read back), against one server-info query. This program
// is also the guardian and the engine that holds the lease ("--system-route-guardian",
// "--lease-holder").

#include "bench/route_guardian/load_average.h"
#include "fixtures/guardian_lease_holder.h"
#include "fixtures/pulse_audio_server.h"
#include "platform/host/host_system.h"
#include "platform/route_guardian/native/native_endpoints.h"
#include "platform/route_guardian/native/native_route_session.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

using namespace zolv::platform::host;
using namespace zolv::platform::route_guardian;

const QString kCable = QStringLiteral("pulse:sink:cable");
const std::u16string kSpeakers = u"pulse:sink:speakers";

// One private server with the speakers the default and the cable to take over, shared by the runs.
struct Desk {
    zolv::testing::PulseAudioTestServer server;
    QTemporaryDir home;
    QString error;
    bool ready = false;

    Desk()
    {
        server.addModule(QStringLiteral("module-null-sink sink_name=speakers rate=48000"));
        server.addModule(QStringLiteral("module-null-sink sink_name=cable rate=48000"));
        ready = fixture::prepareGuardianHome(home.path()) && server.start(error) && server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")});
        if (ready)
            fixture::installServerHost();
    }

    RouteEndpoints &routes() { return *installedHostSystem().routeEndpoints; }

    bool speakersDefault()
    {
        std::u16string id;
        return succeeded(routes().renderDefault(0, id)) && id == kSpeakers;
    }
};

Desk &desk()
{
    static Desk shared;
    return shared;
}

void killToRestoredDefault(benchmark::State &state)
{
    Desk &d = desk();
    if (!d.ready) {
        state.SkipWithError(qPrintable(d.error));
        return;
    }
    int serial = 0;
    for (auto _ : state) {
        QProcess holder;
        holder.start(QCoreApplication::applicationFilePath(),
                     {QString::fromLatin1(fixture::kHolderArgument), d.home.filePath(QStringLiteral("lease-%1").arg(++serial))});
        QByteArray said;
        while (!said.contains("admitted") && holder.waitForReadyRead(10000))
            said += holder.readAllStandardOutput();
        if (!said.contains("admitted") || d.speakersDefault()) {
            state.SkipWithError("the lease was not admitted");
            return;
        }
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(holder.processId()), SIGKILL);
        while (!d.speakersDefault() && clock.elapsed() < 5000) {
        }
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        holder.waitForFinished(2000);
        QThread::msleep(300);  // the guardian ends and frees the user's mutex for the next lease
    }
    state.counters["load1"] = loadAverage();
}
BENCHMARK(killToRestoredDefault)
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
    const std::u16string sinks[] = {u"pulse:sink:cable", kSpeakers};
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

void holdingPass(benchmark::State &state)
{
    Desk &d = desk();
    if (!d.ready) {
        state.SkipWithError(qPrintable(d.error));
        return;
    }
    NativeRouteSession session(installedNativeEndpoints());
    const QByteArray ingress = kCable.toUtf8();
    if (!session.open(ingress, true, false)) {
        state.SkipWithError("the cable cannot be opened");
        return;
    }
    for (auto _ : state) {
        QByteArray current;
        bool available = session.isAvailableRender(ingress);
        for (int role = 0; role < 2; ++role)
            available = session.readDefault(role, current) && available;
        benchmark::DoNotOptimize(available);
    }
    state.counters["load1"] = loadAverage();
}
BENCHMARK(holdingPass)->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(9)->UseRealTime();

void serverInfoQuery(benchmark::State &state)
{
    Desk &d = desk();
    if (!d.ready) {
        state.SkipWithError(qPrintable(d.error));
        return;
    }
    for (auto _ : state) {
        std::u16string id;
        benchmark::DoNotOptimize(d.routes().renderDefault(0, id));
    }
    state.counters["load1"] = loadAverage();
}
BENCHMARK(serverInfoQuery)->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(9)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    if (const int code = fixture::runGuardianProgramMode(argc, argv, kCable); code >= 0)
        return code;
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
