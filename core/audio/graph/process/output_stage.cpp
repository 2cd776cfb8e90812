/*
 * Finishes a mix's block in place: a limiter runs over it, then the samples are silenced or
 * sanitized, then measured for the meters. runOutputStage picks the limiter by whether the mix
 * holds a library instance, and both paths lower the same reduction factor, which starts at 1 and
 * is turned into decibels for the meter record. Limiter gains and the engage state live in
 * MixStage, so they carry on from block to block.
 */
#include "core/audio/graph/process/block_steps.h"

#include "core/audio/graph/graph_constants.h"
#include "core/audio/graph/process/block_levels.h"

#include <algorithm>
#include <cmath>

namespace zolv::session::graph {

namespace {

// The library limiter, faded in by its engage gain: it stays out (gain 0) while the engage
// counter runs down its latency after being switched on, so that only a filled delay line is
// heard. Returns the gain reduction as a linear factor.
bool runLibraryLimiter(BlockContext &context, MixStage &mix, bool enabled, float &reduction)
{
    const SessionGraph::Impl &graph = context.graph;
    const std::uint64_t frames = context.frames;
    float *block = mix.output.data();
    // Switched off and faded out, the limiter is not run at all, and reduction keeps the caller's
    // value of 1.
    if (mix.engageGain <= kSilentWet && !enabled) {
        glide(mix.engageGain, 0.0f, graph.smoothing40ms);
        return true;
    }
    // Fully engaged, the block is the limiter's own and needs no dry copy to blend with.
    const bool engaged = mix.engageCounter == 0 && mix.engageGain == 1.0f && enabled;
    // The copy has to come before the processing, which overwrites the block in place.
    if (!engaged)
        std::copy(block, block + 2 * frames, mix.limiterScratch.begin());
    zolv_lsp_instance *limiter = mix.limiter.run();
    if (frames > 0 && zolv_lsp_process(limiter, block, nullptr, block, std::uint32_t(frames)) == 0)
        return false;
    // A meter that cannot be read counts as no reduction.
    float left = 1.0f;
    float right = 1.0f;
    if (zolv_lsp_get(limiter, "grlm_l", &left) == 0)
        left = 1.0f;
    if (zolv_lsp_get(limiter, "grlm_r", &right) == 0)
        right = 1.0f;
    reduction = std::min({1.0f, left, right});
    if (engaged)
        return true;
    const float settled = enabled ? 1.0f : 0.0f;
    float engage = mix.engageGain;
    for (std::uint64_t j = 0; j < frames; ++j) {
        float target = settled;
        // The counter runs per frame, so the fade-in can begin in the middle of a block.
        if (mix.engageCounter > 0) {
            --mix.engageCounter;
            target = 0.0f;
        }
        glide(engage, target, graph.smoothing8ms);
        for (int side = 0; side < 2; ++side) {
            const float dry = mix.limiterScratch[2 * j + std::uint64_t(side)];
            float &sample = block[2 * j + std::uint64_t(side)];
            // With dry 0.8, limited 0.5 and engage 0.25 this gives 0.8 - 0.3 * 0.25 = 0.725.
            sample = dry + (sample - dry) * engage;
        }
    }
    mix.engageGain = engage;
    return true;
}

void runBuiltInLimiter(BlockContext &context, MixStage &mix, bool enabled, float &reduction)
{
    const SessionGraph::Impl &graph = context.graph;
    float *block = mix.output.data();
    if (mix.truePeak) {
        zolv::audio::truePeakLimiterProcessBlock(block, context.frames, *mix.truePeakLimiter, mix.ceilingGain,
                                                 mix.releaseCoefficient, enabled, graph.oversampling);
        if (enabled)
            reduction = std::min(reduction, mix.truePeakLimiter->minGain);
        return;
    }
    for (std::uint64_t j = 0; j < context.frames; ++j) {
        float &left = block[2 * j];
        float &right = block[2 * j + 1];
        if (enabled) {
            zolv::audio::samplePeakLimiterProcess(left, right, mix.samplePeakGain, mix.ceilingGain,
                                                  mix.releaseCoefficient);
            reduction = std::min(reduction, mix.samplePeakGain);
        } else if (mix.samplePeakGain < 1.0f) {
            // The stored gain recovers towards 1 while the limiter is off, so switching it on
            // again does not resume from an old, deep reduction.
            mix.samplePeakGain += (1.0f - mix.samplePeakGain) * mix.releaseCoefficient;
        }
    }
}

} // namespace

// Returns false only when the library limiter fails; the block is then neither sanitized nor
// measured.
bool runOutputStage(BlockContext &context, std::size_t mixIndex)
{
    SessionGraph::Impl &graph = context.graph;
    MixStage &mix = graph.mixes[mixIndex];
    const GraphMix &entry = graph.spec.mixes[mixIndex];
    StageMeterRecord &meter = graph.mixMeters[mixIndex];
    const std::uint64_t frames = context.frames;
    float reduction = 1.0f;
    if (mix.limiter) {
        if (!runLibraryLimiter(context, mix, entry.limiterEnabled, reduction))
            return false;
    } else {
        runBuiltInLimiter(context, mix, entry.limiterEnabled, reduction);
    }

    // Silencing comes after the limiter, so the limiter's state keeps following the signal while
    // the mix is muted.
    const bool silent = entry.gain == 0.0f || entry.muted;
    float *block = mix.output.data();
    for (std::uint64_t i = 0; i < 2 * frames; ++i)
        block[i] = silent ? 0.0f : sanitizeSample(block[i], kChainOutputLimit);
    meter.output = measureLevels(block, frames);
    if (meter.metered) {
        meter.peakAfterOutputStage[0] = meter.output.peakLeft;
        meter.peakAfterOutputStage[1] = meter.output.peakRight;
        // A factor of 0.5 reads as about 6.02 dB. The floor keeps the logarithm finite when the
        // factor reaches 0.
        meter.gainReductionDb = std::max(0.0f, -20.0f * std::log10(std::max(kGainReductionFloor, reduction)));
    }
    return true;
}

} // namespace zolv::session::graph
