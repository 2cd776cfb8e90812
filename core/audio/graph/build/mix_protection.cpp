#include "core/audio/graph/build/mix_protection.h"

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/graph_constants.h"

#include <algorithm>
#include <limits>

namespace zolv::session::graph {

void makeLspLimiter(const SessionGraph::Impl &graph, MixStage &mix, const GraphMix &entry)
{
    const auto capacity = static_cast<std::uint32_t>(graph.blockCapacity);
    mix.limiter.reset(zolv_lsp_create(kLspLimiterType, graph.sampleRate, capacity));
    zolv_lsp_instance *limiter = mix.limiter.get();
    if (!limiter)
        throw Error::preparationResources;

    const struct {
        const char *port;
        float value;
    } ports[] = {
        {"th", mix.ceilingGain},
        {"boost", 0.0f},
        {"lk", entry.limiterLookaheadMs},
        {"rt", entry.limiterReleaseMs},
        {"alr_rt", entry.limiterReleaseMs},
        {"ovs", entry.limiterTruePeak ? kLspLimiterTruePeakOversampling : 0.0f},
    };
    for (const auto &port : ports) {
        if (zolv_lsp_set(limiter, port.port, port.value) == 0)
            throw Error::invalidParameter;
    }

    // One block of silence applies the settings; the reset then clears what it left behind.
    float *block = mix.mixOutput.data();
    if (zolv_lsp_process(limiter, block, nullptr, block, capacity) == 0 || zolv_lsp_reset(limiter) == 0)
        throw Error::preparationResources;
    std::fill(mix.mixOutput.begin(), mix.mixOutput.end(), 0.0f);

    mix.limiterLatency = static_cast<std::int32_t>(
        std::min<std::uint32_t>(zolv_lsp_latency(limiter), std::numeric_limits<std::int32_t>::max()));
    mix.limiterTail = static_cast<std::uint64_t>(std::max<std::int64_t>(zolv_lsp_tail(limiter), 0));
    mix.engageGain = entry.limiterEnabled ? 1.0f : 0.0f;
    mix.limiterScratch.assign(2 * graph.blockCapacity, 0.0f);
}

std::int32_t mixLimiterLatency(const MixStage &mix)
{
    if (mix.limiter)
        return mix.limiterLatency;
    return mix.truePeak && mix.truePeakLimiter ? zolv::audio::truePeakLimiterLatency(*mix.truePeakLimiter) : 0;
}

} // namespace zolv::session::graph
