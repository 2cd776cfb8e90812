// What the audio engine's block loop pays per output endpoint to ask a capture whether the
// endpoint is free of the capture's own playback: fixed evidence of an endpoint capture, and watch
// evidence with all 32 keys listed (the asked endpoint last).
#include "platform/adapters/loopback_capture.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/host_system.h"
#include "platform/host/timing/virtual_services.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

using namespace zolv::platform;

const std::u16string kCaptured = u"{0.0.0.00000000}.{4f0c1d2e-9a77-4b1c-8e10-5d2a6c3b9e01}";
const std::u16string kAsked = u"{0.0.0.00000000}.{a1b2c3d4-0000-4000-8000-00000000001f}";

bool discard(void *, const float *, std::uint64_t, std::int64_t)
{
    return true;
}

void askRoute(benchmark::State &state)
{
    const bool watchEvidence = state.range(0) != 0;
    host::VirtualServices services(host::VirtualServices::Stepping::Manual, 5 * host::kNanosecondsPerSecond);
    host::SimRenderGraph graph(services, *host::installedHostSystem().processes);
    graph.setEndpoints({kCaptured});
    host::HostSystem system = host::installedHostSystem();
    const host::HostSystem previous = system;
    system.loopback = &graph;
    host::installHostSystem(system);
    {
        LoopbackCapture capture(services);
        LoopbackCapture::Target target;
        target.processCapture = watchEvidence;
        target.processId = std::uint32_t(::getpid());
        if (!watchEvidence)
            target.endpointId = kCaptured; // a process target with an endpoint would be a taken-over one
        capture.start(target, &discard, nullptr);
        services.settle();
        if (watchEvidence) {
            std::uint64_t keys[OriginalRouteEvidence::kMaximumKeys];
            for (std::size_t i = 0; i + 1 < std::size(keys); ++i)
                keys[i] = endpointRouteKey(u"{0.0.0.00000000}.{other-" + QString::number(i).toStdU16String() + u"}");
            keys[std::size(keys) - 1] = endpointRouteKey(kAsked);
            capture.evidence()->publish(0, services.clock().tickCount64(), keys, std::size(keys), true);
        }
        if (!capture.routesToEndpoint(kAsked))
            state.SkipWithError("the asked endpoint does not read as free");
        for (auto _ : state)
            benchmark::DoNotOptimize(capture.routesToEndpoint(kAsked));
    }
    host::installHostSystem(previous);
}

} // namespace

BENCHMARK(askRoute)->Arg(0)->Arg(1)->ArgNames({"watchEvidence"});

BENCHMARK_MAIN();
