// The application scan over a simulated machine of 2000 processes (400 applications of five
// same-image processes each, every tenth a known player), 500 top-level windows and 200 audio
// sessions on two render endpoints: what one source listing costs the engine's main thread.
#include "platform/adapters/application_scan.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"

#include <benchmark/benchmark.h>

namespace {

using namespace zolv::platform;

// Builds one simulated machine per run, installs it as the host system and times
// enumerateApplicationProcesses against it. The window count is the only thing that varies between
// the two runs; processes, endpoints and sessions stay the same. Pids run without gaps from 1000
// to 2999, and windows and sessions pick their owners by arithmetic on that range.
constexpr std::uint32_t kApplications = 400;
constexpr std::uint32_t kProcessesPerApplication = 5;
constexpr std::uint32_t kWindows = 500;
constexpr std::uint32_t kSessionsPerEndpoint = 100;
constexpr std::uint32_t kFirstPid = 1000;

host::SimPlatformDescription machine(std::uint32_t windows)
{
    host::SimPlatformDescription description;
    description.currentPid = 51;
    description.processes.push_back({50, 4, u"Zolv", u"/opt/zolv/Zolv", 50, true, host::kStillActive});
    description.processes.push_back({51, 50, u"ZolvEngine", u"/opt/zolv/ZolvEngine", 51, true, host::kStillActive});
    for (std::uint32_t application = 0; application < kApplications; ++application) {
        const std::u16string name = application % 10 == 0 ? std::u16string(u"MelodyBox")
                                                           : u"app" + QString::number(application).toStdU16String();
        // The folder carries the application number, so the forty MelodyBox applications share a
        // name but have forty different image paths.
        const std::u16string image = u"/opt/app" + QString::number(application).toStdU16String() + u"/" + name;
        const std::uint32_t root = kFirstPid + application * kProcessesPerApplication;
        for (std::uint32_t member = 0; member < kProcessesPerApplication; ++member) {
            const std::uint32_t pid = root + member;
            // The first member hangs under pid 4 and the other four under the first: application 3
            // has root 1015 and children 1016 to 1019.
            description.processes.push_back({pid, member == 0 ? 4 : root, name, image, pid, true, host::kStillActive});
        }
    }
    for (std::uint32_t window = 0; window < windows; ++window) {
        host::SimWindow entry;
        // A step of 4 against five pids per application reaches every application: 1000, 1004,
        // 1008, 1012, 1016, 1020. The 500th window has offset 1996, so no two windows share an
        // owner.
        entry.ownerPid = kFirstPid + (window * 4) % (kApplications * kProcessesPerApplication);
        description.windows.push_back(entry);
    }
    for (const char16_t *endpointId : {u"speakers", u"headphones"}) {
        host::SimEndpoint endpoint;
        endpoint.id = endpointId;
        for (std::uint32_t session = 0; session < kSessionsPerEndpoint; ++session) {
            // The 2000 is the process count written out and must follow the constants above. Steps
            // of 7 give speakers 1000 to 1693 and headphones 1003 to 1696, with no pid on both.
            const std::uint32_t pid = kFirstPid + (session * 7 + (endpointId[0] == u's' ? 0 : 3)) % 2000;
            endpoint.facts.sessions.push_back({pid, std::uint8_t(session % 3 == 0 ? 0 : 1), false,
                                               u"session-" + QString::number(pid).toStdU16String(), 0});
        }
        description.endpoints.push_back(std::move(endpoint));
    }
    return description;
}

void enumerateApplicationProcessesOverALargeMachine(benchmark::State &state)
{
    const host::SimPlatformFacts facts(machine(std::uint32_t(state.range(0))));
    host::installHostSystem(facts.hostSystem());
    std::size_t records = 0;
    for (auto _ : state) {
        const std::vector<ProcessCandidate> candidates = enumerateApplicationProcesses();
        records = candidates.size();
        benchmark::DoNotOptimize(candidates.data());
    }
    state.counters["records"] = double(records);
    // Done while facts is still alive, so the installed system does not outlive the machine behind
    // it.
    host::installHostSystem({});
}
// With no windows as the peer: the share of the window walk and the identities it makes interesting.
BENCHMARK(enumerateApplicationProcessesOverALargeMachine)->Arg(kWindows)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
