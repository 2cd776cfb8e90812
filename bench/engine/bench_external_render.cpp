// One engine block of 256 frames from 60 admitted external sources, as processBlock renders every
// attached application capture. The capture side's 256 frames per source are written each block so
// the rings stay at their target; the write alone is measured beside it, so render = difference.

#include "core/audio/engine/external/external_music.h"
#include "platform/host/timing/virtual_services.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using zolv::engine::ExternalMusic;

constexpr int kSources = 60;
constexpr std::uint32_t kBlockFrames = 256;

struct Sources {
    zolv::platform::host::VirtualServices services;
    std::vector<std::unique_ptr<ExternalMusic>> sources;
    std::vector<float> packet = std::vector<float>(kBlockFrames * 2);
    std::vector<float> block = std::vector<float>(kBlockFrames * 2);

    Sources()
    {
        for (std::uint32_t i = 0; i < kBlockFrames; ++i)
            packet[2 * i] = packet[2 * i + 1] = 0.25f * float(std::sin(0.0576 * i));
        zolv::platform::LoopbackCapture::Target target;
        target.processCapture = true;
        target.processId = 100;
        for (int s = 0; s < kSources; ++s) {
            auto source = std::make_unique<ExternalMusic>(services);
            source->prepareDelivery(target, {}, false);
            for (int k = 0; k < 5; ++k)
                source->ring()->write(packet.data(), kBlockFrames);
            sources.push_back(std::move(source));
        }
    }
};

void BM_ExternalRender60(benchmark::State &state)
{
    Sources all;
    for (auto _ : state) {
        for (auto &source : all.sources) {
            source->ring()->write(all.packet.data(), kBlockFrames);
            source->render(all.block.data(), kBlockFrames);
        }
        benchmark::DoNotOptimize(all.block.data());
    }
    state.SetItemsProcessed(state.iterations() * kSources * kBlockFrames);
}
BENCHMARK(BM_ExternalRender60);

void BM_ExternalRingWrite60(benchmark::State &state)
{
    Sources all;
    for (auto _ : state) {
        for (auto &source : all.sources) {
            auto &ring = *source->ring();
            ring.write(all.packet.data(), kBlockFrames);
            ring.readCount.fetch_add(kBlockFrames); // what the renderer would take
        }
        benchmark::DoNotOptimize(all.sources.data());
    }
    state.SetItemsProcessed(state.iterations() * kSources * kBlockFrames);
}
BENCHMARK(BM_ExternalRingWrite60);

} // namespace
