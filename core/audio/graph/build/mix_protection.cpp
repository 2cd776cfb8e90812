/*
 * Equips a mix with a library limiter that already has its settings applied. One priming record is
 * both the lookup key for a spare and the source of a new instance's port values, so either kind
 * can serve the mix. Latency and tail are then read from the instance and stored in the mix.
 */
#include "core/audio/graph/build/mix_protection.h"

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/build/limiter_spares.h"
#include "core/audio/graph/graph_constants.h"

#include <algorithm>
#include <limits>

namespace zolv::session::graph {

namespace {

// The ceiling comes from the mix, not the entry, so mix.ceilingGain must be set before this runs.
LimiterPriming primingOf(const SessionGraph::Impl &graph, const MixStage &mix, const GraphMix &entry)
{
    return LimiterPriming{graph.sampleRate,
                          static_cast<std::uint32_t>(graph.blockCapacity),
                          mix.ceilingGain,
                          entry.limiterLookaheadMs,
                          entry.limiterReleaseMs,
                          entry.limiterTruePeak ? kLspLimiterTruePeakOversampling : 0.0f};
}

// A new library limiter with the priming's ports, primed with one block of silence and reset.
LspInstance createPrimedLimiter(const LimiterPriming &priming, float *block)
{
    LspInstance limiter(zolv_lsp_create(kLspLimiterType, priming.sampleRate, priming.blockCapacity));
    if (!limiter)
        throw Error::preparationResources;

    const struct {
        const char *port;
        float value;
    } ports[] = {
        {"th", priming.ceilingGain},
        {"boost", 0.0f},
        {"lk", priming.lookaheadMs},
        {"rt", priming.releaseMs},
        {"alr_rt", priming.releaseMs},
        {"ovs", priming.oversampling},
    };
    for (const auto &port : ports) {
        if (zolv_lsp_set(limiter.get(), port.port, port.value) == 0)
            throw Error::invalidParameter;
    }

    // One block of silence applies the settings; the reset then clears what it left behind.
    if (zolv_lsp_process(limiter.get(), block, nullptr, block, priming.blockCapacity) == 0
        || zolv_lsp_reset(limiter.get()) == 0)
        throw Error::preparationResources;
    return limiter;
}

} // namespace

void makeLspLimiter(const SessionGraph::Impl &graph, MixStage &mix, const GraphMix &entry)
{
    const LimiterPriming priming = primingOf(graph, mix, entry);
    LspInstance limiter = LimiterSpares::shared().take(priming);
    if (!limiter) {
        // Priming runs in place in the mix's own output buffer, which must already be sized for a
        // block and silent; it is zeroed afterwards because the limiter has written into it.
        limiter = createPrimedLimiter(priming, mix.mixOutput.data());
        std::fill(mix.mixOutput.begin(), mix.mixOutput.end(), 0.0f);
    }
    mix.limiter = PrimedLimiter(std::move(limiter), priming);

    zolv_lsp_instance *primed = mix.limiter.get();
    // The library reports an unsigned latency and the field is signed, so 3000000000 would be
    // stored as 2147483647.
    mix.limiterLatency = static_cast<std::int32_t>(
        std::min<std::uint32_t>(zolv_lsp_latency(primed), std::numeric_limits<std::int32_t>::max()));
    mix.limiterTail = static_cast<std::uint64_t>(std::max<std::int64_t>(zolv_lsp_tail(primed), 0));
    // A disabled limiter is still built and its latency still recorded; only its engage gain
    // starts at 0.
    mix.engageGain = entry.limiterEnabled ? 1.0f : 0.0f;
    mix.limiterScratch.assign(2 * graph.blockCapacity, 0.0f);
}

std::int32_t mixLimiterLatency(const MixStage &mix)
{
    // The library limiter's stored latency counts even while disengaged; the true-peak limiter is
    // consulted only without one.
    if (mix.limiter)
        return mix.limiterLatency;
    return mix.truePeak && mix.truePeakLimiter ? zolv::audio::truePeakLimiterLatency(*mix.truePeakLimiter) : 0;
}

} // namespace zolv::session::graph
