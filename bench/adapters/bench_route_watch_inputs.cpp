// What one evaluation of the original-route watch gathers on this machine before it publishes: two
// process snapshots and the active audio sessions with the fully attributed endpoints, from procfs
// and the desktop's sound server (PULSE_SERVER chooses which). The watch's evidence is read as
// stale 1001 ms after the tick taken before this work, so its length counts against that margin.
#include "platform/adapters/application_scan.h"
#include "platform/adapters/process_identity.h"
#include "platform/host/host_system.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_catalog.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/pulse/loopback/pulse_audio_loopback.h"

#include <cstdio>

#include <benchmark/benchmark.h>

namespace {

using namespace zolv::platform;

void gatherWatchInputs(benchmark::State &state)
{
    std::size_t sessions = 0;
    for (auto _ : state) {
        ProcessSnapshot first;
        bool complete = false;
        processSnapshot(first, &complete);
        std::vector<std::u16string> attributed;
        const std::vector<AudioSessionEntry> listed = listApplicationAudioSessions(true, {}, &attributed);
        ProcessSnapshot second;
        processSnapshot(second, &complete);
        sessions = listed.size();
        benchmark::DoNotOptimize(second);
    }
    state.counters["sessions"] = double(sessions);
}
BENCHMARK(gatherWatchInputs)->Unit(benchmark::kMillisecond)->Repetitions(7)->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    // The sessions come from the sound server, as the engine lists them.
    zolv::platform::host::PulseEndpointDevices server{zolv::platform::host::PulseEndpointDevices::Options()};
    QString error;
    if (!server.connect(&error)) {
        std::fprintf(stderr, "no sound server: %s\n", qPrintable(error));
        return 1;
    }
    const zolv::platform::host::PulseEndpointCatalog catalog(server);
    zolv::platform::host::PulseAudioLoopback loopback(server);
    zolv::platform::host::HostSystem system = catalog.hostSystem(zolv::platform::host::installedHostSystem());
    system.loopback = &loopback;
    zolv::platform::host::installHostSystem(system);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
