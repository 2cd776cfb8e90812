/*
 * Builds the processing state of a graph from its description: stage chains, buffers, meters,
 * latencies and delay lines. The Impl constructor sizes its stage and meter arrays like the
 * description's, so one index names the same object in each, and then runs the build steps in
 * order. Latency flows along that order: a send adds its channel's latency to its own, a mix takes
 * the largest among its audible sends, and the last steps size delay lines from these totals. A
 * resource that cannot be had ends construction with Error::preparationResources.
 */
#include "core/audio/graph/build/graph_implementation.h"

#include "core/audio/graph/build/delay_budget.h"
#include "core/audio/graph/build/mix_protection.h"
#include "core/audio/graph/build/stage_chain_builder.h"
#include "core/audio/graph/process/block_steps.h"
#include "core/audio/graph/graph_constants.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zolv::session {

namespace {

using namespace graph;

// The share of the remaining distance that a one-pole smoother covers per frame, reaching about 63
// % after the given time. At 48000 Hz and 0.008 s that is 384 frames and a coefficient near
// 0.0026; a time of zero gives 1, an immediate jump.
float smoothingCoefficient(std::int32_t sampleRate, double seconds)
{
    return static_cast<float>(1.0 - std::exp(-1.0 / (sampleRate * seconds)));
}

// The element count stands for "not found", so a caller must compare the result with it or rely on
// the id being present.
template <typename Element>
std::uint64_t indexOf(const std::vector<Element> &elements, std::uint64_t id)
{
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].id == id)
            return i;
    }
    return elements.size();
}

// For every element that others copy, its group: itself and its copies in description order.
template <typename Element, typename Parent>
std::vector<MeterGroup> meterGroups(const std::vector<Element> &elements, Parent parentOf)
{
    std::vector<MeterGroup> groups;
    for (std::size_t leader = 0; leader < elements.size(); ++leader) {
        // The leader is kept apart from the members, which hold the copies alone. With ids 10, 11
        // and 12, where the last two copy 10, the result is one group with leader 0 and members 1
        // and 2.
        MeterGroup group;
        group.leader = leader;
        for (std::size_t member = 0; member < elements.size(); ++member) {
            if (parentOf(elements[member]) == elements[leader].id)
                group.members.push_back(member);
        }
        if (!group.members.empty())
            groups.push_back(std::move(group));
    }
    return groups;
}

void fillMeter(StageMeterRecord &meter, std::uint64_t id, std::int32_t latency)
{
    meter.id = id;
    meter.latency = latency;
}

// Reads the send's channelIndex, so that must be resolved before the first call.
bool sendCarriesAudio(const SessionGraph::Impl &graph, std::size_t sendIndex)
{
    const SendStage &send = graph.sends[sendIndex];
    return !graph.spec.sends[sendIndex].disabled && !graph.spec.channels[send.channelIndex].muted;
}

// Every chain of the graph in the order channels, sends, mixes.
template <typename Visit>
void forEachChain(SessionGraph::Impl &graph, Visit visit)
{
    for (ChannelStage &channel : graph.channels)
        visit(static_cast<StageChain &>(channel));
    for (SendStage &send : graph.sends)
        visit(static_cast<StageChain &>(send));
    for (MixStage &mix : graph.mixes)
        visit(static_cast<StageChain &>(mix));
}

void buildChannels(SessionGraph::Impl &graph)
{
    for (std::size_t i = 0; i < graph.channels.size(); ++i) {
        GraphChannel &entry = graph.spec.channels[i];
        ChannelStage &channel = graph.channels[i];
        buildStageChain(graph, channel, entry.effects, entry.gain);
        channel.sourceIndexes.reserve(entry.sourceIds.size());
        for (std::uint64_t sourceId : entry.sourceIds)
            channel.sourceIndexes.push_back(indexOf(graph.spec.sources, sourceId));
        fillMeter(graph.channelMeters[i], entry.id, channel.activeLatency);
    }
    graph.channelGroups = meterGroups(graph.spec.channels, [](const GraphChannel &c) { return c.mirroredChannelId; });
    graph.sendGroups = meterGroups(graph.spec.sends, [](const GraphSend &s) { return s.mirroredSendId; });
    // Channel and send groups share this one stereo block; a graph without copies does not
    // allocate it.
    if (!graph.channelGroups.empty() || !graph.sendGroups.empty())
        graph.groupScratch.assign(2 * graph.blockCapacity, 0.0f);
}

void buildSends(SessionGraph::Impl &graph)
{
    for (std::size_t j = 0; j < graph.sends.size(); ++j) {
        GraphSend &entry = graph.spec.sends[j];
        SendStage &send = graph.sends[j];
        send.channelIndex = indexOf(graph.spec.channels, entry.channelId);
        send.mixIndex = indexOf(graph.spec.mixes, entry.mixId);
        buildStageChain(graph, send, entry.effects, entry.gain);
        const ChannelStage &channel = graph.channels[send.channelIndex];
        // upstreamLatency keeps the channel's part alone, while the totals cover channel and send.
        // A channel of 256 frames and a send chain of 128 give 256 upstream and 384 active;
        // sizeSidechains later starts counting from the upstream value.
        send.upstreamLatency = channel.activeLatency;
        send.activeLatency += channel.activeLatency;
        send.maximumLatency += channel.maximumLatency;
        send.fixedLatency += channel.fixedLatency;
        MixStage &mix = graph.mixes[send.mixIndex];
        // A disabled send or one from a muted channel does not raise the mix's latency, so a
        // silent path cannot hold back the audible ones.
        if (sendCarriesAudio(graph, j))
            mix.upstreamLatency = std::max(mix.upstreamLatency, send.activeLatency);
        fillMeter(graph.sendMeters[j], entry.id, send.activeLatency);
    }
}

// Whether a stage of the channel's chain already reports voice activity into it.
bool channelDetectsVoice(const ChannelStage &channel)
{
    return std::any_of(channel.effects.begin(), channel.effects.end(),
                       [](const EffectStage &stage) { return stage.denoiser || stage.stripDenoises(); });
}

// The mix's duck stage, and on its trigger channel the key copy and, for a voice-only duck, the
// per-frame voice activity (from the channel's own denoising, else from a detector of its own).
void makeMixDuck(SessionGraph::Impl &graph, MixStage &mix, const GraphMix &entry)
{
    mix.ducker = zolv::audio::DuckStage::create(zolv::audio::duckSettingsOfMix(entry), graph.sampleRate);
    if (!mix.ducker)
        throw Error::preparationResources;
    const std::uint64_t triggerIndex = channelIndexOf(graph, entry.duckTriggerChannelId);
    // Without a trigger channel in the graph the mix keeps its duck stage, but no key copy is
    // prepared.
    if (triggerIndex >= graph.channels.size())
        return;
    ChannelStage &trigger = graph.channels[triggerIndex];
    // Several mixes may share a trigger channel, so its buffers and detector are created by the
    // first that needs them and then reused.
    if (trigger.sidechainTap.empty())
        trigger.sidechainTap.assign(2 * graph.blockCapacity, 0.0f);
    if (!entry.duckOnlyVoice)
        return;
    if (trigger.voiceActivity.empty())
        trigger.voiceActivity.assign(graph.blockCapacity, -1.0f);
    // Looks at the effects of the trigger's finished chain, which is why the channels must be
    // built before the mixes.
    if (!channelDetectsVoice(trigger) && !trigger.voiceDetector) {
        // The default settings are the detector's: speech, full strength, no residual gate.
        trigger.voiceDetector = zolv::audio::DenoiseProcessor::create(DenoiseSettings(), graph.sampleRate);
        if (!trigger.voiceDetector)
            throw Error::preparationResources;
    }
}

void buildMixes(SessionGraph::Impl &graph)
{
    // At a rate the modules do not support, the mixes get no loudness meter even when the
    // description asks for one, and hasLoudnessMeter reports that.
    const bool meterLoudness = graph.spec.loudnessMetering && isModuleSampleRate(std::uint32_t(graph.sampleRate));
    for (std::size_t k = 0; k < graph.mixes.size(); ++k) {
        GraphMix &entry = graph.spec.mixes[k];
        MixStage &mix = graph.mixes[k];
        buildStageChain(graph, mix, entry.effects, entry.gain);
        mix.gainTrack.assign(graph.blockCapacity, 1.0f);
        mix.mixOutput.assign(2 * graph.blockCapacity, 0.0f);
        // Converts decibels to a linear factor: 0 dB gives 1 and -6 dB about 0.5.
        mix.ceilingGain = std::pow(10.0f, entry.limiterCeilingDb / 20.0f);
        mix.releaseCoefficient = smoothingCoefficient(graph.sampleRate, entry.limiterReleaseMs * 0.001);
        if (meterLoudness) {
            mix.loudness = zolv::audio::LoudnessMeter::create(graph.sampleRate, kLoudnessMeterBlockFrames);
            if (!mix.loudness)
                throw Error::preparationResources;
        }
        mix.truePeak = entry.limiterTruePeak;
        // Rounded to whole frames before the factor of 4, so the value is always a multiple of 4.
        // At 44100 Hz and 1.5 ms, 66.15 frames become 66 and then 264; rounding last would give
        // 265.
        mix.lookaheadOversampled =
            static_cast<std::int32_t>(std::roundf(graph.sampleRate * entry.limiterLookaheadMs * 0.001f)) * 4;
        mix.truePeakLimiter = std::make_unique<zolv::audio::TruePeakLimiterState>();
        zolv::audio::enableTruePeakLimiter(*mix.truePeakLimiter, mix.lookaheadOversampled);
        if (entry.duckEnabled)
            makeMixDuck(graph, mix, entry);
        if (entry.lspDynamics)
            makeLspLimiter(graph, mix, entry);

        // The latency is asked of the mix itself, so the limiter set-up above must be complete by
        // now.
        const std::int32_t limiterLatency = mixLimiterLatency(mix);
        // Adds the limiter and the slowest audible send to the chain's own latency: 64 + 240 + 384
        // = 688 frames. Storing the limiter's 240 as outputStageDelay lets a reader subtract it
        // and get the 448 frames before the output stage.
        mix.activeLatency += limiterLatency + mix.upstreamLatency;
        StageMeterRecord &meter = graph.mixMeters[k];
        fillMeter(meter, entry.id, mix.activeLatency);
        meter.hasLoudnessMeter = mix.loudness != nullptr;
        meter.limiterEnabled = entry.limiterEnabled;
        meter.truePeak = entry.limiterTruePeak;
        meter.outputStageDelay = limiterLatency;
    }
}

// Delays every send so that the sends into one mix arrive aligned, with room for the other
// sends' latencies to grow up to their maximum.
void sizeSendDelays(SessionGraph::Impl &graph)
{
    for (std::size_t j = 0; j < graph.sends.size(); ++j) {
        SendStage &send = graph.sends[j];
        const MixStage &mix = graph.mixes[send.mixIndex];
        // With audible sends at 384 and 100 frames the mix's upstream latency is 384, so they wait
        // 0 and 284 frames. A silent send waits 0.
        const std::int64_t target = sendCarriesAudio(graph, j) ? mix.upstreamLatency - send.activeLatency : 0;
        // All three delays start equal, so a new graph begins at its target delay.
        send.targetDelay = send.currentDelay = send.destinationDelay = target;

        std::int64_t largestMaximum = 0;
        for (const SendStage &other : graph.sends) {
            if (other.mixIndex == send.mixIndex)
                largestMaximum = std::max<std::int64_t>(largestMaximum, other.maximumLatency);
        }
        // Unlike the target, this also counts silent sends and uses the maximum latencies. If the
        // largest maximum is 1000 and this send's fixed latency 100, the headroom of 900 outweighs
        // a target of 284.
        const std::int64_t headroom = largestMaximum - send.fixedLatency;
        send.delayCapacity = static_cast<std::uint64_t>(std::max<std::int64_t>({target, headroom, 0}));
        if (send.delayCapacity == 0)
            continue;
        // The extra frame holds the current input beside the longest delay, so a capacity of 900
        // takes 901 frames, or 1802 floats. Charging first means that an exceeded budget throws
        // before the memory is allocated.
        chargeDelayLine(graph, send.delayCapacity + 1);
        send.delayLine.assign(2 * (send.delayCapacity + 1), 0.0f);
    }
}

// Channels that key an effect keep a copy of their summed input; keyed plug-in and module stages
// delay that key by the latency in front of them, so that key and signal stay aligned.
void sizeSidechains(SessionGraph::Impl &graph)
{
    forEachChain(graph, [&](StageChain &chain) {
        for (const EffectStage &stage : chain.effects) {
            if (stage.hasSidechain() && stage.sidechainChannel < graph.channels.size()) {
                std::vector<float> &tap = graph.channels[stage.sidechainChannel].sidechainTap;
                // The tap may already exist, made by makeMixDuck or for another effect keyed by
                // the same channel.
                if (tap.empty())
                    tap.assign(2 * graph.blockCapacity, 0.0f);
            }
        }
    });
    forEachChain(graph, [&](StageChain &chain) {
        // Counts the latency in front of each stage. With 384 frames upstream and a first effect
        // of 128, a keyed second effect delays its key by 512. A stage's own latency is added only
        // after its key has been sized, because it does not lie in front of that stage.
        std::int64_t running = chain.upstreamLatency;
        for (EffectStage &stage : chain.effects) {
            const bool sharedInstance = stage.entry.kind == EffectKind::Vst3 || stage.entry.kind == EffectKind::Module;
            if (sharedInstance && stage.hasSidechain()) {
                const std::uint64_t alignment = static_cast<std::uint64_t>(std::max<std::int64_t>(running, 0));
                stage.sidechainInput.assign(2 * graph.blockCapacity, 0.0f);
                chargeDelayLine(graph, alignment);
                stage.sidechainDelay.assign(2 * alignment, 0.0f);
            }
            running += stage.activeLatency();
        }
    });
}

} // namespace

SessionGraph::Impl::Impl(GraphSpec description, std::int32_t rate, std::uint64_t capacity)
    : spec(std::move(description))
    , sampleRate(rate)
    , blockCapacity(capacity)
    , smoothing8ms(smoothingCoefficient(rate, kAttackSeconds))
    , smoothing40ms(smoothingCoefficient(rate, kReleaseSeconds))
{
    captureBuffer.assign(2 * blockCapacity, 0.0f);
    stageInput.assign(2 * blockCapacity, 0.0f);
    zolv::audio::designOversamplingFilters(oversampling);

    channels.resize(spec.channels.size());
    sends.resize(spec.sends.size());
    mixes.resize(spec.mixes.size());
    channelMeters.resize(spec.channels.size());
    sendMeters.resize(spec.sends.size());
    mixMeters.resize(spec.mixes.size());
    // Stops at the size of sourceLive; sources past it get no live flag here.
    for (std::size_t i = 0; i < spec.sources.size() && i < sourceLive.size(); ++i)
        sourceLive[i] = spec.sources[i].live ? 1 : 0;

    buildChannels(*this);
    buildSends(*this);
    buildMixes(*this);
    sizeSendDelays(*this);
    // Runs after all chains are built, since effects on channels, sends and mixes can each be
    // keyed by a channel, and the alignment needs the upstream latencies that buildSends has set.
    sizeSidechains(*this);
    refreshLiveFlags(*this);
}

} // namespace zolv::session
