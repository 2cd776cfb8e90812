// What the engine's direct default-playback switch costs on a private sound server: the caller's
// thread waits for the own-preference clear, two default reads, the set with its readback and the
// verification. Each iteration moves the default between two null sinks.
#include "fixtures/pulse_audio_server.h"
#include "platform/host/host_system.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_catalog.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/pulse/routing/pulse_application_defaults.h"
#include "platform/host/pulse/routing/pulse_route_endpoints.h"
#include "platform/route_guardian/native/default_playback_switch.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>

namespace {

using namespace zolv::platform::host;
using namespace zolv::platform::route_guardian;

void switchOnTheServer(benchmark::State &state)
{
    // Declared first and therefore destroyed last: the devices, catalog and routes below, which
    // work against this server, are gone before it is.
    zolv::testing::PulseAudioTestServer server;
    server.addModule(QStringLiteral("module-null-sink sink_name=speakers rate=48000"));
    server.addModule(QStringLiteral("module-null-sink sink_name=headphones rate=48000"));
    server.addModule(QStringLiteral("module-stream-restore"));
    QString error;
    if (!server.start(error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    PulseEndpointDevices::Options options;
    options.server = server.address();
    PulseEndpointDevices devices(options);
    if (!devices.connect(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    PulseEndpointCatalog catalog(devices);
    PulseRouteEndpoints routes(devices);
    PulseApplicationDefaults policy(devices);
    // The previous host system is kept because the one installed below points at routes and
    // policy, which are locals of this function. It has to be put back before they go out of
    // scope.
    const HostSystem before = installedHostSystem();
    HostSystem system = catalog.hostSystem(before);
    system.routeEndpoints = &routes;
    system.policy = &policy;
    installHostSystem(system);
    const NativeEndpoints endpoints{&routes, &catalog, &devices, &realServices()};
    // next flips between 0 and 1, so consecutive iterations name different sinks. The 20
    // iterations ask for the headphones ten times and for the speakers ten times.
    const QString sinks[] = {QStringLiteral("pulse:sink:headphones"), QStringLiteral("pulse:sink:speakers")};
    int next = 0;
    for (auto _ : state) {
        if (!switchWindowsDefaultPlayback(endpoints, std::uint32_t(::getpid()), sinks[next], error)) {
            // Leaves by break, not return, so that a failed switch still reaches the line that
            // puts the previous host system back.
            state.SkipWithError(qPrintable(error));
            break;
        }
        next ^= 1;
    }
    installHostSystem(before);
    // load1 reads 0 when the file cannot be opened and -1 when it does not hold three numbers.
    double load[3] = {};
    if (std::FILE *file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = -1.0;
        std::fclose(file);
    }
    state.counters["load1"] = load[0];
}
// Wall time is the figure because the calling thread mostly waits for the server, which CPU time
// would leave out. Each repetition calls the function anew and so starts its own server.
BENCHMARK(switchOnTheServer)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(9)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
