/*
 * Answers where a mix's current block lies, how late it is and which sources reach it, and gives
 * access to the meters and probes. A mix identifier is looked up in the description and its index
 * then used on the running stages, so both lists must keep the same order. The returned pointers
 * and references lead into the graph's own storage, so they must not outlive it. An unknown mix
 * gives null, zero or false, which means that a latency of 0 does not prove that the mix exists.
 */
#include "core/session/graph/session_graph.h"

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/build/mix_protection.h"
#include "core/audio/graph/control/stage_lookup.h"
#include "core/audio/graph/graph_constants.h"
#include "core/audio/graph/process/block_steps.h"
#include "core/audio/graph/process/block_levels.h"

#include <algorithm>
#include <cmath>

// The graph's queries: where a mix's block is, how late it is, whether it may be written directly,
// what the meters and probes read. Engine thread around render, or the owner of a private graph.
namespace zolv::session {

using graph::findMixIndex;

namespace {

const graph::MixStage *findMix(const SessionGraph::Impl &impl, std::uint64_t mixId)
{
    const std::size_t k = findMixIndex(impl, mixId);
    return k < impl.mixes.size() ? &impl.mixes[k] : nullptr;
}

// A gain of zero counts as silent, just like a mute.
bool audibleWithGain(float gain, bool muted)
{
    return !muted && gain > 0.0f;
}

} // namespace

std::vector<ChannelLatency> SessionGraph::channelLatencies() const
{
    std::vector<ChannelLatency> latencies;
    latencies.reserve(m_impl->channels.size());
    for (std::size_t i = 0; i < m_impl->channels.size() && i < m_impl->spec.channels.size(); ++i)
        latencies.push_back({m_impl->spec.channels[i].id, m_impl->channels[i].activeLatency});
    return latencies;
}

const float *SessionGraph::mixOutputBuffer(std::uint64_t mixId) const
{
    const graph::MixStage *mix = findMix(*m_impl, mixId);
    return mix ? mix->output.data() : nullptr;
}

// The block before the output stage. Null also while that buffer is stale, so a known mix can
// still have nothing to read and the result has to be tested on each use.
const float *SessionGraph::mixStageBuffer(std::uint64_t mixId) const
{
    const graph::MixStage *mix = findMix(*m_impl, mixId);
    return mix && !mix->stageBufferStale ? mix->mixOutput.data() : nullptr;
}

std::int32_t SessionGraph::mixLatencyFrames(std::uint64_t mixId) const
{
    const graph::MixStage *mix = findMix(*m_impl, mixId);
    return mix ? mix->activeLatency : 0;
}

// The mix's latency without the limiter's share: an active latency of 480 frames with a limiter
// latency of 240 gives 240.
std::int32_t SessionGraph::mixOutputDelayFrames(std::uint64_t mixId) const
{
    const graph::MixStage *mix = findMix(*m_impl, mixId);
    return mix ? mix->activeLatency - graph::mixLimiterLatency(*mix) : 0;
}

bool SessionGraph::mixArmedForDirect(std::uint64_t mixId) const
{
    const graph::MixStage *mix = findMix(*m_impl, mixId);
    return mix && mix->armedForDirect;
}

// Needs a live mix. While the control mute is on, a mix with a direct feed is refused as well.
bool SessionGraph::mixBypassable(std::uint64_t mixId) const
{
    const std::size_t k = findMixIndex(*m_impl, mixId);
    if (k >= m_impl->mixes.size() || !m_impl->mixes[k].live)
        return false;
    return !(m_impl->controlMute && graph::mixDirectFed(*m_impl, k));
}

bool SessionGraph::mixHasDirectFeed(std::uint64_t mixId) const
{
    const std::size_t k = findMixIndex(*m_impl, mixId);
    return k < m_impl->mixes.size() && graph::mixDirectFed(*m_impl, k);
}

// Follows the sends into the mix and collects the sources of their channels, one bit per source
// index, limited to the mask. It judges by the gains and mutes in the description, so a path
// silent at any point, be it mix, send or channel, contributes nothing. For mask 6 and a single
// audible channel with sources 0 and 2, the result is 4.
std::uint64_t SessionGraph::excludedSourcesReaching(std::uint64_t mixId, std::uint64_t mask) const
{
    const std::size_t k = findMixIndex(*m_impl, mixId);
    if (mask == 0 || k >= m_impl->mixes.size() || !audibleWithGain(m_impl->spec.mixes[k].gain, m_impl->spec.mixes[k].muted))
        return 0;
    std::uint64_t reaching = 0;
    for (std::size_t j = 0; j < m_impl->sends.size(); ++j) {
        const graph::SendStage &send = m_impl->sends[j];
        const GraphSend &sendEntry = m_impl->spec.sends[j];
        const GraphChannel &channelEntry = m_impl->spec.channels[send.channelIndex];
        if (send.mixIndex != k || !audibleWithGain(sendEntry.gain, sendEntry.disabled)
            || !audibleWithGain(channelEntry.gain, channelEntry.muted))
            continue;
        for (std::uint64_t index : m_impl->channels[send.channelIndex].sourceIndexes) {
            // The mask has 64 bits, and shifting by 64 or more would be undefined.
            if (index < 64)
                reaching |= mask & (std::uint64_t(1) << index);
        }
    }
    return reaching;
}

// Writes the mix's block as it sounds under the given mask, two samples per frame. False means
// that the request could not be served and the destination was not touched; true may also mean
// silence, as for a held or muted mix.
bool SessionGraph::readMixTap(std::uint64_t mixId, std::uint64_t mask, float *destination, std::uint64_t frames,
                              bool afterOutputStage)
{
    SessionGraph::Impl &impl = *m_impl;
    const std::size_t k = findMixIndex(impl, mixId);
    if (mask == 0 || !destination || frames > impl.blockCapacity || k >= impl.mixes.size())
        return false;
    // Gives the silent cases their result, and a zero base to which the sends are added further
    // down.
    std::fill(destination, destination + 2 * frames, 0.0f);
    const graph::MixStage &mix = impl.mixes[k];
    if (mix.hold || mix.mute || mix.stageBufferStale || impl.halted)
        return true;
    // The mix was already rendered with this very mask, so its own buffer is the answer. Another
    // mask needs the sends summed again.
    if (mask == impl.mixExclusionMask[k]) {
        const std::vector<float> &source = afterOutputStage ? mix.output : mix.mixOutput;
        std::copy(source.begin(), source.begin() + std::ptrdiff_t(2 * frames), destination);
        return true;
    }
    graph::BlockContext context{impl};
    context.frames = frames;
    for (std::size_t j = 0; j < impl.sends.size(); ++j) {
        if (impl.sends[j].mixIndex == k)
            graph::addSendContribution(context, j, mask, destination, mix.currentGain);
    }
    if (afterOutputStage) {
        // The summed signal has not been through the output stage, so only its bounds are applied
        // here: the lower of the two limits wins. Non-finite samples are set to 0 first, because
        // clamp would pass NaN on.
        const float ceiling = mix.ceilingGain;
        for (std::uint64_t i = 0; i < 2 * frames; ++i) {
            const float sample = std::isfinite(destination[i]) ? destination[i] : 0.0f;
            destination[i] = std::clamp(std::clamp(sample, -graph::kChainOutputLimit, graph::kChainOutputLimit),
                                        -ceiling, ceiling);
        }
    }
    return true;
}

const std::vector<graph::StageMeterRecord> &SessionGraph::channelMeters() const
{
    return m_impl->channelMeters;
}

const std::vector<graph::StageMeterRecord> &SessionGraph::sendMeters() const
{
    return m_impl->sendMeters;
}

const std::vector<graph::StageMeterRecord> &SessionGraph::mixMeters() const
{
    return m_impl->mixMeters;
}

const graph::AnalysisProbe &SessionGraph::analysisProbe() const
{
    return m_impl->probe;
}

const graph::DuckProbe &SessionGraph::duckProbe() const
{
    return m_impl->duckProbe;
}

// Null unless the capture is marked valid, so old contents are not handed out.
const float *SessionGraph::analysisCapture() const
{
    return m_impl->captureValid ? m_impl->captureBuffer.data() : nullptr;
}

std::int32_t SessionGraph::analysisLatency() const
{
    return m_impl->captureLatency;
}

} // namespace zolv::session
