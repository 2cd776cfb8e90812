// What one pump pass of the system capture costs with 64 parts: a zeroed 240-frame block and every
// part's steered, resampled read summed into it. The parts' writers run outside the timing.
#include "platform/adapters/original_route_watch.h"
#include "platform/adapters/system_capture/system_part.h"
#include "platform/host/timing/virtual_services.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using namespace zolv::platform;

void pumpPass(benchmark::State &state)
{
    const auto partCount = std::size_t(state.range(0));
    host::VirtualServices services;
    OriginalRouteWatchRegistry watches(services);
    std::vector<std::unique_ptr<SystemPart>> parts;
    for (std::size_t i = 0; i < partCount; ++i)
        parts.push_back(std::make_unique<SystemPart>(std::uint32_t(100 + i), 1000, services, &watches));
    std::vector<float> chunk(SystemPart::kBlockFrames * 2);
    for (std::size_t i = 0; i < SystemPart::kBlockFrames; ++i)
        chunk[2 * i] = chunk[2 * i + 1] = 0.25f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / 48000.0));
    // Prefilled a little above the target, so that every part is locked and steering.
    for (auto &part : parts) {
        for (int i = 0; i < 5; ++i)
            SystemPart::sink(part.get(), chunk.data(), SystemPart::kBlockFrames);
    }
    std::array<float, SystemPart::kBlockFrames * 2> block{};
    for (auto _ : state) {
        state.PauseTiming();
        for (auto &part : parts)
            SystemPart::sink(part.get(), chunk.data(), SystemPart::kBlockFrames);
        state.ResumeTiming();
        block.fill(0.0f);
        for (auto &part : parts)
            part->mixInto(block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["partsLocked"] = double(std::count_if(parts.begin(), parts.end(), [](const auto &p) { return p->locked(); }));
    state.SetItemsProcessed(state.iterations() * std::int64_t(partCount) * SystemPart::kBlockFrames);
}

} // namespace

BENCHMARK(pumpPass)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
