#include "core/audio/graph/build/stage_chain_builder.h"

#include "core/audio/graph/build/delay_budget.h"
#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/graph_constants.h"
#include "core/session/modules/prepared_plugin_worker.h"
#include "core/session/settings/mix_settings_normalisation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>

namespace zolv::session::graph {

namespace {

using zolv::audio::DenoiseProcessor;
using zolv::audio::VoiceChanger;
using zolv::audio::VoiceTransform;

bool isTransformKind(EffectKind kind)
{
    return kind == EffectKind::Transform || kind == EffectKind::Pitch;
}

// Kinds whose latency bypassing can always remove (their stages drop out of the path).
bool latencyIsRemovable(EffectKind kind)
{
    return kind == EffectKind::Denoise || kind == EffectKind::Vst3 || kind == EffectKind::Module
        || kind == EffectKind::VoiceChanger;
}

std::vector<float> blockBuffer(const SessionGraph::Impl &graph)
{
    return std::vector<float>(2 * graph.blockCapacity, 0.0f);
}

// Creates a kernel for the rate and configures it; settings it refuses fail the graph.
template <typename Kernel, typename Settings>
void makeConfigured(std::unique_ptr<Kernel> &kernel, int sampleRate, const Settings &settings)
{
    kernel = Kernel::create(sampleRate);
    if (!kernel->configure(settings))
        throw Error::invalidParameter;
}

// Sizes the stage's dry delay line for `frames` frames of latency, charged to the budget.
void sizeDryDelay(SessionGraph::Impl &graph, EffectStage &stage, std::int32_t frames)
{
    const std::uint64_t length = static_cast<std::uint64_t>(std::max(frames, 0));
    chargeDelayLine(graph, length);
    stage.dryDelay.assign(2 * length, 0.0f);
}

// Takes an entry's transformation or pitch settings into the pair's two blocks, switched on
// unless the entry is bypassed.
void takeTransformSettings(const EffectNodeSpec &entry, VoiceTransformSettings &transform,
                           PitchCorrectionSettings &pitch)
{
    if (entry.kind == EffectKind::Transform) {
        transform = entry.transform;
        transform.enabled = !entry.bypassed;
    } else {
        pitch = entry.pitch;
        pitch.enabled = !entry.bypassed;
    }
}

// One voice transform serves a transformation entry and a pitch correction entry that follows
// it directly (in either order); the second entry is consumed.
void makeTransform(SessionGraph::Impl &graph, EffectStage &stage, std::vector<EffectNodeSpec> &entries,
                   std::size_t &index)
{
    VoiceTransformSettings transform;
    PitchCorrectionSettings pitch;
    transform.enabled = false;
    pitch.enabled = false;
    takeTransformSettings(stage.entry, transform, pitch);
    if (index + 1 < entries.size() && isTransformKind(entries[index + 1].kind)) {
        const EffectNodeSpec &paired = entries[++index];
        takeTransformSettings(paired, transform, pitch);
        stage.pairedEntryId = paired.idHash;
        stage.pairedBypassed = paired.bypassed;
    }
    stage.transform = VoiceTransform::create(graph.sampleRate);
    if (!stage.transform->configure(transform, pitch))
        throw Error::invalidParameter;
    stage.wetLevel = stage.wetTarget = stage.audible() ? 1.0f : 0.0f;
}

void makeVoiceChanger(SessionGraph::Impl &graph, EffectStage &stage)
{
    try {
        stage.voiceChanger = VoiceChanger::create(graph.sampleRate, stage.entry.voiceChanger);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        throw Error::voiceChangerPreparation;
    }
    stage.changerSettings = stage.entry.voiceChanger;
    stage.voiceChangerLatency = static_cast<std::uint32_t>(stage.voiceChanger->latencyFrames());
    stage.changerSwitch.inUse = true;
}

// The options of a voice module that the entry carries beside its voice block.
zolv::audio::VoiceModuleOptions voiceModuleOptions(const EffectNodeSpec &entry)
{
    zolv::audio::VoiceModuleOptions options;
    options.reverbModDepthMs = entry.reverbModDepthMs;
    options.reverbModRateHz = entry.reverbModRateHz;
    options.compressorAutoMakeup = entry.compressorAutoMakeup ? 1 : 0;
    options.deessRelative = entry.deessRelative ? 1 : 0;
    return options;
}

void makeVoiceModule(SessionGraph::Impl &graph, zolv::audio::VoiceModuleHandle &module, std::int32_t type,
                     const EffectNodeSpec &entry, const zolv::audio::VoiceModuleOptions &options)
{
    try {
        zolv::audio::createVoiceModule(module, type, entry.voiceChain, graph.sampleRate, options);
    } catch (const std::invalid_argument &) {
        throw Error::invalidParameter;
    }
}

// A voice channel strip on the entry's voice block, normalised for the rate (denoising runs at
// 48000 Hz only); its denoise states only when it denoises.
void makeVoiceStrip(SessionGraph::Impl &graph, EffectStage &stage)
{
    stage.stripSettings = stage.entry.voiceChain;
    normaliseVoiceChainSettings(stage.stripSettings, graph.sampleRate);
    stage.voiceStrip = std::make_unique<zolv::audio::VoiceChannelStrip>();
    if (stage.stripSettings.denoise)
        stage.voiceStrip->allocateDenoise();
    stage.configureVoiceStrip();
    ++graph.voiceStripCount;
}

// The resonance suppressor listens to its keying channel when it has one.
void makeResonance(SessionGraph::Impl &graph, EffectStage &stage)
{
    stage.sidechainChannel = channelIndexOf(graph, stage.entry.sidechainKey);
    ResonanceSettings settings = stage.entry.resonance;
    settings.hasSidechain = stage.hasSidechain();
    try {
        stage.resonance = zolv::audio::ResonanceSuppressor::create(graph.sampleRate, settings.quality);
    } catch (const std::invalid_argument &) {
        throw Error::invalidParameter;
    }
    if (!stage.resonance->configure(settings))
        throw Error::invalidParameter;
}

// An equaliser run with linear phase: its FIR kernel designed for the rate.
void makeLinearPhaseEq(SessionGraph::Impl &graph, EffectStage &stage)
{
    std::int32_t result = zolv::audio::LinearPhaseEqDesigned;
    stage.linearPhaseEq = zolv::audio::LinearPhaseEq::design(stage.entry.voiceChain, graph.sampleRate, &result);
    if (stage.linearPhaseEq)
        return;
    if (result == zolv::audio::LinearPhaseEqAccuracyUnreachable)
        throw Error::linearPhaseAccuracy;
    if (result == zolv::audio::LinearPhaseEqOutOfMemory)
        throw Error::preparationResources;
    throw Error::invalidParameter;
}

// Hosted plug-ins and modules bring their own processing: the stage gets its work buffers, its
// keying channel and a dry delay line as long as the instance's latency.
void makeSharedInstanceStage(SessionGraph::Impl &graph, EffectStage &stage)
{
    stage.inputCopy = blockBuffer(graph);
    stage.delayedDry = blockBuffer(graph);
    stage.restartFade = stage.audible() ? 1.0f : 0.0f;
    // Without a key no channel matches: the index is the channel count.
    stage.sidechainChannel = channelIndexOf(graph, stage.entry.sidechainKey);
    if (stage.entry.kind == EffectKind::Vst3) {
        if (stage.entry.pluginReference)
            stage.pluginGeneration = stage.entry.pluginReference->streamGeneration();
        stage.wetLevel = 0.0f;
        stage.pluginWarmupFrames = static_cast<std::uint64_t>(std::max(stage.entry.latencyFrames, 0));
    } else {
        stage.moduleOutput = blockBuffer(graph);
    }
    sizeDryDelay(graph, stage, stage.latency());
}

// Gives the stage the kernel of its kind; `index` moves past an entry the stage consumes.
void makeKernel(SessionGraph::Impl &graph, EffectStage &stage, std::vector<EffectNodeSpec> &entries,
                std::size_t &index)
{
    switch (stage.entry.kind) {
    case EffectKind::Voice:
        if (!stage.entry.bypassed)
            makeVoiceStrip(graph, stage);
        return;
    case EffectKind::Gain:
        return;
    case EffectKind::Stereo:
        makeConfigured(stage.stereo, graph.sampleRate, stage.entry.stereo);
        return;
    case EffectKind::SoftClip:
        makeConfigured(stage.softClip, graph.sampleRate, stage.entry.softClip);
        return;
    case EffectKind::AdaptiveEq:
        makeConfigured(stage.adaptiveEq, graph.sampleRate, stage.entry.adaptiveEq);
        return;
    case EffectKind::Denoise:
        stage.denoiser = DenoiseProcessor::create(stage.entry.denoise, graph.sampleRate);
        if (!stage.denoiser)
            throw Error::preparationResources;
        if (stage.entry.gateEnabled)
            makeVoiceModule(graph, stage.denoiseGate, zolv::audio::VoiceModuleGate, stage.entry,
                            zolv::audio::VoiceModuleOptions());
        return;
    case EffectKind::Transform:
    case EffectKind::Pitch:
        makeTransform(graph, stage, entries, index);
        return;
    case EffectKind::VoiceChanger:
        makeVoiceChanger(graph, stage);
        return;
    case EffectKind::Vst3:
    case EffectKind::Module:
        makeSharedInstanceStage(graph, stage);
        return;
    case EffectKind::Resonance:
        makeResonance(graph, stage);
        return;
    case EffectKind::Equalizer:
        if (stage.entry.linearPhase) {
            makeLinearPhaseEq(graph, stage);
            return;
        }
        [[fallthrough]];
    case EffectKind::Expander:
    case EffectKind::Compressor:
    case EffectKind::Deesser:
    case EffectKind::Reverb:
        makeVoiceModule(graph, stage.voiceModule,
                        static_cast<std::int32_t>(stage.entry.kind) - static_cast<std::int32_t>(EffectKind::Expander),
                        stage.entry, voiceModuleOptions(stage.entry));
        return;
    }
    throw Error::effectNotImplemented;
}

} // namespace

std::uint64_t channelIndexOf(const SessionGraph::Impl &graph, std::uint64_t channelId)
{
    const std::vector<GraphChannel> &channels = graph.spec.channels;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (channels[i].id == channelId)
            return i;
    }
    return channels.size();
}

void buildStageChain(SessionGraph::Impl &graph, StageChain &chain, std::vector<EffectNodeSpec> &entries, float gain)
{
    chain.output = blockBuffer(graph);
    chain.gain = gain;
    chain.currentGain = gain; // a fresh graph starts at its gains, not with a glide from unity
    chain.effects.reserve(entries.size());
    chain.departing.reserve(kDepartingStageSlots);
    const auto changerMaximumLatency =
        static_cast<std::int32_t>(std::lround(graph.sampleRate * kChangerMaximumLatencySeconds));

    for (std::size_t index = 0; index < entries.size(); ++index) {
        EffectNodeSpec &entry = entries[index];
        EffectStage stage;
        stage.entry = entry;
        stage.sampleRate = graph.sampleRate;
        if (entry.kind == EffectKind::Module) {
            entry.moduleEvents.reserve(kGraphMaximumParameterEvents);
            stage.entry.moduleEvents.reserve(kGraphMaximumParameterEvents);
        }
        // A bypassed gain stage stands at unity; switched on, it glides to its gain.
        stage.currentGain = entry.bypassed ? 1.0f : entry.gain;
        stage.wetLevel = stage.wetTarget = entry.bypassed ? 0.0f : 1.0f;
        stage.crossfadeFrames = static_cast<std::uint32_t>(std::max(graph.sampleRate / kChangerCrossfadeDivisor, 1));

        makeKernel(graph, stage, entries, index);

        const EffectKind kind = stage.entry.kind;
        const std::int32_t latency = stage.latency();
        chain.activeLatency += stage.activeLatency();
        chain.maximumLatency += kind == EffectKind::VoiceChanger ? std::max(latency, changerMaximumLatency) : latency;
        if (!latencyIsRemovable(kind))
            chain.fixedLatency += latency;

        if (stage.hasKernel()) {
            sizeDryDelay(graph, stage, latency);
            stage.reset();
        }
        chain.effects.push_back(std::move(stage));
    }
}

} // namespace zolv::session::graph
