#include "core/audio/graph/handover/stage_handover.h"

#include "core/audio/graph/stages/stage_continuity.h"
#include "core/audio/voice/voice_channel_strip.h"
#include "core/session/modules/native_module_instance.h"
#include "core/session/modules/prepared_plugin_worker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

namespace zolv::session::graph {

namespace {

bool sameIdentity(const EffectStage &a, const EffectStage &b)
{
    return a.entry.idHash == b.entry.idHash && a.entry.kind == b.entry.kind;
}

// A new changer whose settings crossfade starts where the old changer's output stands.
bool changerContinues(const EffectStage &next, const EffectStage &previous)
{
    return next.changerCrossfading()
        && sameVoiceChangerSettings(next.changerTransition.fromSettings, previous.changerSettingsHeard());
}

// Latency at the input of stage `index`: the chain's upstream latency and every earlier stage.
std::int32_t stageInputLatency(const StageChain &chain, std::size_t index)
{
    std::int32_t latency = chain.upstreamLatency;
    for (std::size_t i = 0; i < index && i < chain.effects.size(); ++i)
        latency += chain.effects[i].activeLatency();
    return latency;
}

// Same position, same input latency and every earlier pair with the same identity, effective
// latency and (voice changers) mode.
bool samePlaceInChain(const StageChain &next, const StageChain &previous, std::size_t nextIndex,
                      std::size_t previousIndex)
{
    if (nextIndex != previousIndex || stageInputLatency(next, nextIndex) != stageInputLatency(previous, previousIndex))
        return false;
    for (std::size_t i = 0; i < nextIndex; ++i) {
        const EffectStage &a = next.effects[i];
        const EffectStage &b = previous.effects[i];
        if (!sameIdentity(a, b) || a.activeLatency() != b.activeLatency())
            return false;
        if (a.entry.kind == EffectKind::VoiceChanger && !changerContinues(a, b)
            && a.changerSettings.mode != b.changerSettings.mode)
            return false;
    }
    return true;
}

// The module compatibility check: the same prepared instance at the same latency.
bool moduleCompatible(const EffectStage &next, const EffectStage &previous)
{
    return next.entry.kind == EffectKind::Module && next.entry.moduleReference
        && next.entry.moduleReference == previous.entry.moduleReference && next.latency() == previous.latency();
}

bool needsPermission(const EffectStage &stage)
{
    return stage.denoiser || stage.entry.kind == EffectKind::Module || stage.entry.kind == EffectKind::VoiceChanger;
}

bool graphQuiet(const HandoverContext &context)
{
    return !context.next.appliedMicMute && !context.next.halted;
}

// What one stage handover knows about the pair of chains beyond the stages themselves.
struct ChainPair {
    StageChain &next;
    StageChain &previous;
    std::uint64_t previousMeteredFrames = 0;
    bool sendsSettled = false;
};

// Whether a new voice changer can take over the old one's output and crossfade from it to its
// own settings: both play, the graph is unchanged around them, the sends through the stage keep
// their delays and the old changer has played long enough to be heard at its latency.
bool mayInheritChangerOutput(const HandoverContext &context, const ChainPair &chains, const EffectStage &e1,
                             const EffectStage &e0)
{
    const ChangerTransition &running = e0.changerTransition;
    return e1.entry.kind == EffectKind::VoiceChanger && graphQuiet(context) && !chains.next.hold
        && !chains.previous.hold && e1.voiceChanger && e0.voiceChanger && e1.audible() && e0.audible()
        && !e0.changerParked && !(running.active && !e0.previousVoiceChanger) && context.pins.graphUnchanged
        && chains.sendsSettled
        && chains.previousMeteredFrames >= std::uint64_t(std::max(e0.latency(), 0)) + std::uint64_t(std::max(e1.latency(), 0));
}

bool permitted(const HandoverContext &context, const ChainPair &chains, std::size_t nextIndex,
               std::size_t previousIndex)
{
    const EffectStage &e1 = chains.next.effects[nextIndex];
    const EffectStage &e0 = chains.previous.effects[previousIndex];
    const bool granted = samePlaceInChain(chains.next, chains.previous, nextIndex, previousIndex)
        || moduleCompatible(e1, e0) || context.pins.changedEffectId != 0 || context.pins.changedPluginEffectId != 0;
    return granted
        && (effectStageLatency(e1) == effectStageLatency(e0) || mayInheritChangerOutput(context, chains, e1, e0));
}

void alignSwitch(SwitchFade &fade, const SwitchFade &running, bool audible)
{
    if (!fade.inUse || !running.inUse)
        return;
    fade = running;
    fade.inUse = true;
    fade.next = audible ? 1 : 0;
}

// The new changer plays the old one's output on (the instance heard now, with a crossfade in
// progress finishing underneath) and crossfades from it to its own fresh instance once that has
// warmed up. The old stage is left with the new stage's empty slots; its crossfade record stays
// as it was, for the chain comparisons that follow.
void inheritChangerOutput(EffectStage &e1, EffectStage &e0)
{
    ChangerTransition &running = e0.changerTransition;
    ChangerTransition &transition = e1.changerTransition;
    transition = {};
    transition.active = true;
    transition.crossfadeArmed = true;
    transition.fromSettings = e0.changerSettingsHeard();
    if (e0.changerCrossfading() && !running.warmedUp) {
        // The old changer still plays its previous instance (over an older crossfade, perhaps).
        std::swap(e1.previousVoiceChanger, e0.previousVoiceChanger);
        if (running.overlapActive) {
            std::swap(e1.overlapVoiceChanger, e0.overlapVoiceChanger);
            transition.overlapActive = true;
            transition.overlapCounter = running.overlapCounter;
        }
    } else {
        if (e0.changerCrossfading()) {
            // Its fade to the current instance finishes underneath.
            std::swap(e1.overlapVoiceChanger, e0.previousVoiceChanger);
            transition.overlapActive = true;
            transition.overlapCounter = running.fadeCounter;
        }
        std::swap(e1.previousVoiceChanger, e0.voiceChanger);
    }
    alignSwitch(e1.changerSwitch, e0.changerSwitch, e1.audible());
    e1.changerParked = false;
}

// A voice changer whose running instance accepts the new settings keeps running with them; one
// whose mode or latency changes crossfades from the running one's output when it may.
void handOverChanger(const HandoverContext &context, const ChainPair &chains, EffectStage &e1, EffectStage &e0)
{
    const bool changes = e1.changerSettings.mode != e0.changerSettings.mode || e1.latency() != e0.latency();
    if (changes && mayInheritChangerOutput(context, chains, e1, e0)) {
        inheritChangerOutput(e1, e0);
        return;
    }
    if (graphQuiet(context) && !chains.next.hold && !chains.previous.hold && e1.voiceChanger && e0.voiceChanger
        && !changes && e0.voiceChanger->configure(e1.entry.voiceChanger)) {
        std::swap(e1.voiceChanger, e0.voiceChanger);
        alignSwitch(e1.changerSwitch, e0.changerSwitch, e1.audible());
        e1.changerParked = e0.changerParked && !e1.audible();
        if (e0.changerTransition.active) {
            std::swap(e1.previousVoiceChanger, e0.previousVoiceChanger);
            std::swap(e1.overlapVoiceChanger, e0.overlapVoiceChanger);
            e1.changerTransition = e0.changerTransition;
            e0.changerTransition = {};
        }
    }
}

bool sameSidechain(const HandoverContext &context, const EffectStage &e1, const EffectStage &e0)
{
    if (e1.entry.sidechainKey != e0.entry.sidechainKey)
        return false;
    if (e1.entry.sidechainKey == 0)
        return true;
    const std::size_t a = findChannelIndex(context.next, e1.entry.sidechainKey);
    const std::size_t b = findChannelIndex(context.previous, e0.entry.sidechainKey);
    return a < context.next.channels.size() && b < context.previous.channels.size()
        && context.next.spec.channels[a].sourceIds == context.previous.spec.channels[b].sourceIds;
}

void exchangeLine(std::vector<float> &a, std::uint64_t &positionA, std::vector<float> &b, std::uint64_t positionB)
{
    if (a.size() != b.size())
        return;
    a.swap(b);
    positionA = positionB;
}

// The voice transform settings of a merged stage: its own entry and its pair's.
void transformSettings(const EffectStage &stage, const std::vector<EffectNodeSpec> &entries,
                       VoiceTransformSettings &transform, PitchCorrectionSettings &pitch)
{
    transform.enabled = false;
    pitch.enabled = false;
    for (const EffectNodeSpec &entry : entries) {
        if (entry.idHash != stage.entry.idHash && (stage.pairedEntryId == 0 || entry.idHash != stage.pairedEntryId))
            continue;
        if (entry.kind == EffectKind::Transform) {
            transform = entry.transform;
            transform.enabled = !entry.bypassed;
        } else if (entry.kind == EffectKind::Pitch) {
            pitch = entry.pitch;
            pitch.enabled = !entry.bypassed;
        }
    }
}

// Exchanges one kernel slot when the predecessor's kernel takes the new settings in place.
template <typename Kernel, typename Configure>
void exchangeKernel(std::unique_ptr<Kernel> &next, std::unique_ptr<Kernel> &previous, Configure configure)
{
    if (next && previous && configure(*previous))
        std::swap(next, previous);
}

void handOverDenoise(EffectStage &e1, EffectStage &e0)
{
    if (!e1.denoiser || !e0.denoiser)
        return;
    const bool bypassed1 = !e1.audible();
    const bool bypassed0 = !e0.audible();
    if (bypassed1 == bypassed0) {
        std::swap(e1.denoiser, e0.denoiser);
        e1.denoiser->configure(e1.entry.denoise);
        e1.denoiseSettle = e0.denoiseSettle;
    } else if (bypassed0) {
        // Leaving a full bypass: a fresh processor, its wet path after its latency.
        e1.denoiseSettle = {false, e1.latency(), 0.0f};
    } else {
        e1.denoiseSettle = {true, 0, 0.0f};
    }
}

void handOverKernels(HandoverContext &context, EffectStage &e1, EffectStage &e0,
                     const std::vector<EffectNodeSpec> &entries)
{
    if (e1.voiceStrip && e0.voiceStrip && e1.stripDenoises() == e0.stripDenoises()) {
        std::swap(e1.voiceStrip, e0.voiceStrip);
        zolv::audio::updateStripCoefficients(*e1.voiceStrip, e1.stripSettings, context.next.sampleRate);
    }
    if (e1.voiceModule && e0.voiceModule && e1.voiceModule->type() == e0.voiceModule->type()) {
        std::swap(e1.voiceModule, e0.voiceModule);
        e1.voiceModule->updateSettings(e1.entry.voiceChain);
    }
    exchangeKernel(e1.stereo, e0.stereo, [&](auto &kernel) { return kernel.configure(e1.entry.stereo); });
    exchangeKernel(e1.softClip, e0.softClip, [&](auto &kernel) { return kernel.configure(e1.entry.softClip); });
    exchangeKernel(e1.adaptiveEq, e0.adaptiveEq, [&](auto &kernel) { return kernel.configure(e1.entry.adaptiveEq); });
    // Linear-phase equalisers keep their own kernels: the new one continues the running one's
    // history and crossfades from its output (refused for another length or mid-update).
    if (e1.linearPhaseEq && e0.linearPhaseEq)
        zolv::audio::LinearPhaseEq::takeOver(*e1.linearPhaseEq, *e0.linearPhaseEq);
    if (e1.pairedEntryId == e0.pairedEntryId) {
        VoiceTransformSettings transform;
        PitchCorrectionSettings pitch;
        transformSettings(e1, entries, transform, pitch);
        exchangeKernel(e1.transform, e0.transform, [&](auto &kernel) { return kernel.configure(transform, pitch); });
    }
    handOverDenoise(e1, e0);
    if (e1.denoiseGate && e0.denoiseGate) {
        std::swap(e1.denoiseGate, e0.denoiseGate);
        e1.denoiseGate->updateSettings(e1.entry.voiceChain);
    }
    if (e1.entry.sidechainKey == e0.entry.sidechainKey) {
        ResonanceSettings settings = e1.entry.resonance;
        settings.hasSidechain = e1.hasSidechain();
        // The suppressor refuses settings of another build quality.
        exchangeKernel(e1.resonance, e0.resonance, [&](auto &kernel) { return kernel.configure(settings); });
    }
    alignSwitch(e1.kernelSwitch, e0.kernelSwitch, e1.audible());
}

// The fade ramp and the levels that glide.
void copyFades(EffectStage &e1, const EffectStage &e0)
{
    e1.restartFade = e0.restartFade;
    e1.restartPending = e0.restartPending;
    e1.wetLevel = e0.wetLevel;
    // A stage still joining the chain goes on joining from where it is heard.
    e1.chainFade = e0.chainFade;
    e1.chainFade.leaving = false;
    e1.currentGain = e0.currentGain;
    e1.captureLevel = e0.captureLevel;
    e1.auditionInputEnergy = e0.auditionInputEnergy;
    e1.auditionOutputEnergy = e0.auditionOutputEnergy;
}

void exchangeDryLines(EffectStage &e1, EffectStage &e0)
{
    if (e1.dryDelay.size() == e0.dryDelay.size()) {
        e1.dryDelay.swap(e0.dryDelay);
        e1.dryDelayPosition = e0.dryDelayPosition;
        e1.primedFrames = e0.primedFrames;
    }
    exchangeLine(e1.sidechainDelay, e1.sidechainDelayPosition, e0.sidechainDelay, e0.sidechainDelayPosition);
}

bool sameEvents(const std::vector<ParameterEvent> &a, const std::vector<ParameterEvent> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ParameterEvent &x, const ParameterEvent &y) {
        return x.parameterIndex == y.parameterIndex && x.frameOffset == y.frameOffset && x.value == y.value
            && x.sequence == y.sequence;
    });
}

// Module stages on the same instance keep its bookkeeping; false when the stage keeps its fresh
// state.
bool handOverModule(const HandoverContext &context, EffectStage &e1, EffectStage &e0, bool chainsStrictlyMatch)
{
    if (!e1.entry.moduleReference || e1.entry.moduleReference != e0.entry.moduleReference)
        return false;
    e1.moduleAdopted = true;
    e1.modulePosition = e0.modulePosition;
    e1.moduleTimingChanged = e0.moduleTimingChanged;
    e1.moduleFailed = e0.moduleFailed;
    e1.moduleSkip = e0.moduleSkip;
    // Events already delivered to the shared instance are not sent again.
    e1.moduleEventsSent = e0.moduleEventsSent && sameEvents(e1.entry.moduleEvents, e0.entry.moduleEvents);
    const bool bypassAgrees = e1.audible() == e0.audible();
    const HandoverPins &pins = context.pins;
    if (e0.moduleCompensation && (chainsStrictlyMatch || bypassAgrees))
        e1.moduleCompensation = true;
    else if (pins.changedPluginEffectId != 0 || pins.changedEffectId != 0)
        e1.moduleCompensation = e0.moduleCompensation || (pins.changedEffectId != 0 && !bypassAgrees);
    else
        e1.moduleCompensation = false;
    return true;
}

// Plug-in stages: false when nothing more may be transferred.
bool handOverPluginStage(const HandoverContext &context, const StageChain &next, const StageChain &previous,
                         std::size_t i1, std::size_t i0, EffectStage &e1, EffectStage &e0)
{
    PreparedPluginWorker *plugin = e1.entry.pluginReference.get();
    const bool sameInstance = plugin && plugin == e0.entry.pluginReference.get();
    e1.pluginAdopted = sameInstance;
    if (!sameInstance || e0.pluginGeneration != plugin->streamGeneration()) {
        PreparedPluginWorker *old = e0.entry.pluginReference.get();
        if (samePlaceInChain(next, previous, i1, i0) && e1.activeLatency() == e0.activeLatency()
            && e1.dryDelay.size() == e0.dryDelay.size() && (!old || pluginHealthy(*old))) {
            e1.dryDelay.swap(e0.dryDelay);
            e1.dryDelayPosition = e0.dryDelayPosition;
            e1.primedFrames = e0.primedFrames;
            if (e1.restartPending)
                e1.restartFade = e0.restartFade;
        }
        return false;
    }
    e1.pluginWarmupFrames = e0.pluginWarmupFrames;
    e1.pluginGeneration = e0.pluginGeneration;
    if (e1.activeLatency() != e0.activeLatency() && e1.audible() == e0.audible())
        e1.restartFade = e0.restartFade;
    return context.pins.changedPluginEffectId != 0;
}

// Step 2: a plug-in that joins a chain which has already played fades in from silence.
void armPluginFadeIns(const HandoverContext &context, StageChain &next, const StageChain &previous,
                      std::uint64_t meteredFrames)
{
    if (meteredFrames == 0 || previous.heldBefore || context.next.appliedMicMute || context.next.halted)
        return;
    for (EffectStage &stage : next.effects) {
        if (stage.entry.kind != EffectKind::Vst3 || stage.entry.bypassed || stage.dryDelay.empty())
            continue;
        const EffectStage *old = nullptr;
        for (const EffectStage &candidate : previous.effects) {
            if (candidate.entry.kind == EffectKind::Vst3 && candidate.entry.idHash == stage.entry.idHash) {
                old = &candidate;
                break;
            }
        }
        if (!old || old->restartPending || (!old->entry.pluginReference && stage.entry.pluginReference)) {
            stage.restartPending = true;
            stage.restartFade = 0.0f;
        }
    }
}

// Which stages of a new chain took over the running state of which old ones.
struct ChainSuccession {
    static constexpr std::size_t kNone = kGraphMaximumChainEffects;
    std::array<std::size_t, kGraphMaximumChainEffects> successorOf; // by old index: the new index
    std::array<bool, kGraphMaximumChainEffects> continues{};        // by new index
    std::array<bool, kGraphMaximumChainEffects> continued{};        // by old index

    ChainSuccession() { successorOf.fill(kNone); }

    // New stage i1 took over old stage i0's running state: all of what the new one runs
    // (`newWhole`) and all of what the old one ran (`oldWhole`), or not.
    void record(std::size_t i1, std::size_t i0, bool newWhole, bool oldWhole)
    {
        if (i1 >= kGraphMaximumChainEffects || i0 >= kGraphMaximumChainEffects)
            return;
        successorOf[i0] = i1;
        continues[i1] = newWhole;
        continued[i0] = oldWhole;
    }

    // Where in the new chain a stage that ran ahead of old stage `i0` runs: after the new stage
    // that continues the nearest earlier old stage.
    std::size_t positionFor(std::size_t i0) const
    {
        for (std::size_t i = std::min(i0, kGraphMaximumChainEffects); i > 0; --i) {
            if (successorOf[i - 1] != kNone)
                return successorOf[i - 1] + 1;
        }
        return 0;
    }
};

bool chainRunsModule(const StageChain &chain, const NativeModuleInstance *module)
{
    const auto runs = [&](const EffectStage &stage) { return stage.entry.moduleReference.get() == module; };
    return std::any_of(chain.effects.begin(), chain.effects.end(), runs)
        || std::any_of(chain.departing.begin(), chain.departing.end(), runs);
}

// Whether any chain of the graph (its departing stages included) runs the module instance.
bool graphRunsModule(const SessionGraph::Impl &graph, const NativeModuleInstance *module)
{
    const auto inChains = [&](const auto &chains) {
        return std::any_of(chains.begin(), chains.end(),
                           [&](const StageChain &chain) { return chainRunsModule(chain, module); });
    };
    return inChains(graph.channels) || inChains(graph.sends) || inChains(graph.mixes);
}

// Whether a stage without a successor (or predecessor) may fade against the chain without it.
// A plug-in runs in one place only and brings its own fade-in; a module instance may fade only
// where the other graph does not run it, since one instance cannot process twice in a block.
bool fadesWithChain(const EffectStage &stage, const SessionGraph::Impl &otherGraph)
{
    if (stage.entry.kind == EffectKind::Vst3)
        return false;
    if (stage.entry.kind == EffectKind::Module)
        return stage.entry.moduleReference && !graphRunsModule(otherGraph, stage.entry.moduleReference.get());
    return true;
}

// Whether the stage's output differs from its input now (or is on its way back to it).
bool heard(const EffectStage &stage)
{
    if (stage.chainFade.value == 0.0f) // still waiting to join, or already gone
        return false;
    if (stage.voiceStrip)
        return !stage.entry.bypassed;
    if (stage.entry.kind == EffectKind::Gain)
        return stage.currentGain != 1.0f;
    return stage.audible() || stage.wetLevel > kSilentWet;
}

// A stage already fading out goes on along its curve; any other fades out from what is heard.
void startLeaving(EffectStage &stage, std::size_t position)
{
    ChainFade &fade = stage.chainFade;
    if (fade.active && fade.to == 0.0f && fade.countdown == 0) {
        fade.position = position;
        fade.leaving = true;
        return;
    }
    fade = {true, fade.value, 0.0f, fade.value, 0, 0, position, true};
}

// Stages that join the running chain without a running predecessor fade their effect in; old
// stages that no new one continues (removed, switched off with their kernel, or replaced by a
// fresh one) are marked to fade out in the new chain, as are the old chain's own departing
// stages still fading.
void crossfadeSuccession(const HandoverContext &context, StageChain &next, StageChain &previous,
                         const ChainSuccession &succession)
{
    for (std::size_t i1 = 0; i1 < next.effects.size() && i1 < kGraphMaximumChainEffects; ++i1) {
        EffectStage &e1 = next.effects[i1];
        if (succession.continues[i1] || !e1.audible() || !fadesWithChain(e1, context.previous)
            || (e1.entry.kind == EffectKind::Voice && !e1.voiceStrip))
            continue;
        const std::uint64_t latency = std::uint64_t(std::max(e1.latency(), 0));
        const std::uint32_t countdown = std::uint32_t(latency > e1.primedFrames ? latency - e1.primedFrames : 0);
        e1.chainFade = {true, 0.0f, 1.0f, 0.0f, countdown, 0, 0, false};
    }
    std::size_t leaving = 0;
    for (std::size_t i0 = 0; i0 < previous.effects.size() && i0 < kGraphMaximumChainEffects; ++i0) {
        EffectStage &e0 = previous.effects[i0];
        if (succession.continued[i0] || !heard(e0) || leaving == kDepartingStageSlots
            || !fadesWithChain(e0, context.next))
            continue;
        startLeaving(e0, succession.positionFor(i0));
        ++leaving;
    }
    for (EffectStage &stage : previous.departing) {
        if (!heard(stage) || leaving == kDepartingStageSlots || !fadesWithChain(stage, context.next))
            continue;
        startLeaving(stage, succession.positionFor(stage.chainFade.position));
        ++leaving;
    }
    if (leaving > 0)
        next.departuresFrom = &previous;
}

} // namespace

void moveDepartingStages(StageChain &next)
{
    StageChain *previous = next.departuresFrom;
    next.departuresFrom = nullptr;
    if (!previous)
        return;
    auto take = [&](std::vector<EffectStage> &stages) {
        for (EffectStage &stage : stages) {
            if (stage.chainFade.leaving && next.departing.size() < next.departing.capacity()) {
                stage.chainFade.leaving = false;
                next.departing.push_back(std::move(stage));
            }
        }
    };
    take(previous->effects);
    take(previous->departing);
}

std::int32_t effectStageLatency(const EffectStage &stage)
{
    return stage.latency();
}

bool sameByteSequence(const std::uint8_t *a, std::size_t aSize, const std::uint8_t *b, std::size_t bSize)
{
    return aSize == bSize && (aSize == 0 || std::memcmp(a, b, aSize) == 0);
}

namespace {

// Settings blocks compare by their bytes: a difference in padding only reads as a change, which
// never lets more state through than an equal block would.
template <typename Block>
bool sameBlock(const Block &a, const Block &b)
{
    static_assert(std::is_trivially_copyable_v<Block>);
    return sameByteSequence(reinterpret_cast<const std::uint8_t *>(&a), sizeof(Block),
                            reinterpret_cast<const std::uint8_t *>(&b), sizeof(Block));
}

} // namespace

bool sameParameterBlocks(const EffectNodeSpec &a, const EffectNodeSpec &b)
{
    return a.bypassed == b.bypassed && sameBlock(a.gain, b.gain) && sameBlock(a.voiceChain, b.voiceChain)
        && sameBlock(a.reverbModDepthMs, b.reverbModDepthMs) && sameBlock(a.reverbModRateHz, b.reverbModRateHz)
        && a.compressorAutoMakeup == b.compressorAutoMakeup && a.deessRelative == b.deessRelative
        && sameBlock(a.stereo, b.stereo) && sameBlock(a.softClip, b.softClip) && sameBlock(a.adaptiveEq, b.adaptiveEq)
        && a.linearPhase == b.linearPhase && sameBlock(a.transform, b.transform) && sameBlock(a.pitch, b.pitch)
        && sameBlock(a.voiceChanger, b.voiceChanger) && sameBlock(a.denoise, b.denoise)
        && a.gateEnabled == b.gateEnabled && sameBlock(a.resonance, b.resonance)
        && std::equal(a.moduleEvents.begin(), a.moduleEvents.end(), b.moduleEvents.begin(), b.moduleEvents.end(),
                      [](const ParameterEvent &x, const ParameterEvent &y) {
                          return x.parameterIndex == y.parameterIndex && x.value == y.value;
                      });
}

void handOverStageState(HandoverContext &context, StageChain &next, StageChain &previous,
                        StageMeterRecord &nextMeter, const StageMeterRecord &previousMeter,
                        const std::vector<EffectNodeSpec> &newEntries, bool sendsSettled)
{
    next.currentGain = previous.currentGain;
    next.heldBefore = previous.heldBefore;
    nextMeter.meteredFrames = previousMeter.meteredFrames;
    armPluginFadeIns(context, next, previous, nextMeter.meteredFrames);
    const bool strict = chainsMatch(context, next, previous, false, false);
    const ChainPair chains{next, previous, previousMeter.meteredFrames, sendsSettled};
    ChainSuccession succession;

    for (std::size_t i1 = 0; i1 < next.effects.size(); ++i1) {
        EffectStage &e1 = next.effects[i1];
        std::size_t i0 = 0;
        while (i0 < previous.effects.size() && !sameIdentity(previous.effects[i0], e1))
            ++i0;
        if (i0 == previous.effects.size())
            continue;
        EffectStage &e0 = previous.effects[i0];
        const void *oldStrip = e0.voiceStrip.get();
        const void *oldDenoiser = e0.denoiser.get();
        if (needsPermission(e1) && !permitted(context, chains, i1, i0))
            continue;
        if (e1.entry.kind == EffectKind::VoiceChanger)
            handOverChanger(context, chains, e1, e0);
        const bool sharedInstanceKind = e1.entry.kind == EffectKind::Vst3 || e1.entry.kind == EffectKind::Module;
        if (sharedInstanceKind && !sameSidechain(context, e1, e0))
            continue;
        if (e1.entry.kind == EffectKind::Vst3 && !handOverPluginStage(context, next, previous, i1, i0, e1, e0))
            continue;
        if (e1.entry.kind == EffectKind::Module && !handOverModule(context, e1, e0, strict))
            continue;
        copyFades(e1, e0);
        handOverKernels(context, e1, e0, newEntries);
        exchangeDryLines(e1, e0);
        // A voice strip exists only while switched on: one switched on starts fresh, and one
        // switched off (or not taken over) still runs in the old stage, as does a denoiser that
        // was switched off.
        const bool freshStrip = e1.voiceStrip && e1.voiceStrip.get() != oldStrip;
        const bool oldKernelLeft = (oldStrip && e0.voiceStrip.get() == oldStrip)
            || (oldDenoiser && e0.denoiser.get() == oldDenoiser);
        succession.record(i1, i0, !freshStrip, !oldKernelLeft);
    }
    if (previousMeter.meteredFrames != 0 && !previous.heldBefore && graphQuiet(context))
        crossfadeSuccession(context, next, previous, succession);
}

bool chainsMatch(const HandoverContext &context, const StageChain &next, const StageChain &previous, bool lenient,
                 bool ignoreStageLatency)
{
    if ((!ignoreStageLatency && next.upstreamLatency != previous.upstreamLatency)
        || next.effects.size() != previous.effects.size())
        return false;
    for (std::size_t i = 0; i < next.effects.size(); ++i) {
        const EffectStage &a = next.effects[i];
        const EffectStage &b = previous.effects[i];
        if (!sameIdentity(a, b) || a.entry.sourceEffectId != b.entry.sourceEffectId)
            return false;
        // Leniently, a changer crossfading from what the old one plays counts as the same stage,
        // whatever its new latency.
        const bool crossfadeContinues = lenient && changerContinues(a, b);
        if (!crossfadeContinues && (a.activeLatency() != b.activeLatency() || a.latency() != b.latency()))
            return false;
        if (a.entry.kind == EffectKind::VoiceChanger && !crossfadeContinues
            && a.changerSettings.mode != b.changerSettings.mode
            && !sameVoiceChangerSettings(a.entry.voiceChanger, b.entry.voiceChanger))
            return false;
        // The lenient test also asks the same bypass state of every pair.
        if (lenient && a.entry.bypassed != b.entry.bypassed)
            return false;
        // The dry line of a changer is as long as its latency.
        const bool sameDryLine = a.dryDelay.size() == b.dryDelay.size() || crossfadeContinues;
        if (a.entry.sidechainKey != b.entry.sidechainKey || !sameDryLine
            || a.entry.pluginReference != b.entry.pluginReference || a.pluginGeneration != b.pluginGeneration
            || a.entry.moduleReference != b.entry.moduleReference || !sameSidechain(context, a, b))
            return false;
    }
    return true;
}

} // namespace zolv::session::graph
