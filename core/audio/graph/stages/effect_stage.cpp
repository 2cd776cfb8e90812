/*
 * Runs the built-in kernel of one effect frame by frame and answers what the graph needs to know
 * about the stage: its delay, its tail and whether running state can carry over. The kernel is
 * mostly chosen by which pointer is set, so latency, tail and processing must agree on that
 * choice. While a voice changer moves to new settings, the counters in changerTransition decide
 * which instances run and which is heard; processVoiceChangerFrame advances them, and the changer
 * queries at the end only read them.
 */
#include "core/audio/graph/stages/effect_stage.h"

#include "core/audio/denoise/denoise_constants.h"
#include "core/session/modules/native_module_instance.h"
#include "core/session/modules/prepared_plugin_worker.h"
#include "core/audio/graph/process/block_levels.h"
#include "core/audio/graph/stages/stage_continuity.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace zolv::session::graph {

namespace {

std::int32_t clampToFrames(std::uint64_t frames)
{
    // The minimum is taken in 64 bits before the cast, so an oversized count saturates at
    // 2147483647 instead of turning negative.
    return static_cast<std::int32_t>(std::min<std::uint64_t>(frames, std::numeric_limits<std::int32_t>::max()));
}

// Smoothstep weight of a crossfade position counter / length.
float crossfadeWeight(std::uint64_t counter, std::uint32_t length)
{
    return smoothstep(static_cast<float>(counter) / static_cast<float>(length));
}

void rearm(SwitchFade &fade, bool audible)
{
    if (!fade.inUse)
        return;
    const std::uint8_t position = audible ? 1 : 0;
    fade.active = false;
    fade.pending = false;
    // With all three positions equal, the fade rests at its end point and has nothing left to move
    // to.
    fade.from = fade.to = fade.next = position;
    fade.step = 0;
    fade.countdown = 0;
    fade.value = audible ? 1.0f : 0.0f;
}

} // namespace

bool EffectStage::hasKernel() const
{
    // The voice strip, the denoise gate and the two older voice changers are not counted: a stage
    // holding only those has no kernel here.
    return voiceModule || stereo || softClip || adaptiveEq || linearPhaseEq || transform || voiceChanger || denoiser
        || resonance;
}

bool EffectStage::stripDenoises() const
{
    return voiceStrip && voiceStrip->hasDenoise() && stripSettings.enabled && stripSettings.denoise;
}

void EffectStage::configureVoiceStrip()
{
    // The snap must follow the reset, so that the smoothed values start at the settings.
    voiceStrip->reset(stripSettings, sampleRate);
    voiceStrip->snapSmoothing(stripSettings);
}

std::int32_t EffectStage::latency() const
{
    // Plug-ins and modules are answered by entry kind, from recorded figures, before any kernel
    // pointer is looked at.
    if (entry.kind == EffectKind::Vst3)
        return entry.latencyFrames;
    if (entry.kind == EffectKind::Module)
        return entry.moduleReference ? clampToFrames(entry.moduleReference->timing.latencyFrames) : 0;
    if (voiceModule)
        return zolv::audio::VoiceModule::latencyFrames();
    if (softClip)
        return zolv::audio::SoftClipProcessor::latencyFrames();
    if (linearPhaseEq)
        return linearPhaseEq->latencyFrames();
    if (transform)
        return transform->latencyFrames();
    // Tests the kind rather than the pointer, so the figure stored at build time is used whichever
    // instance is running.
    if (entry.kind == EffectKind::VoiceChanger)
        return static_cast<std::int32_t>(voiceChangerLatency);
    if (denoiser)
        return denoiser->processingLatencyFrames();
    if (stripDenoises())
        return zolv::audio::kDenoiseLatencyFrames;
    return 0;
}

std::int32_t EffectStage::activeLatency() const
{
    if (entry.bypassed) {
        // Decided before the pair is considered: a bypassed plug-in adds nothing even if a pair is
        // active.
        if (entry.kind == EffectKind::Vst3)
            return 0;
        const bool dropsOutWhenBypassed = entry.kind == EffectKind::Denoise || entry.kind == EffectKind::Module
            || entry.kind == EffectKind::VoiceChanger;
        if (dropsOutWhenBypassed && !pairActive())
            return 0;
    }
    return latency();
}

std::int32_t EffectStage::tailFrames() const
{
    if (entry.kind == EffectKind::Vst3)
        return entry.pluginReference ? clampToFrames(entry.pluginReference->tailFrames()) : entry.tailFrames;
    if (entry.kind == EffectKind::Module) {
        const NativeModuleInstance *module = entry.moduleReference.get();
        // An infinite tail also gives 0, so a caller must read the module's own flag to tell it
        // from no tail.
        return module && !module->timing.infiniteTail ? clampToFrames(module->timing.tailFrames) : 0;
    }
    if (voiceModule)
        return clampToFrames(voiceModule->tailFrames());
    if (softClip)
        return zolv::audio::SoftClipProcessor::tailFrames();
    if (adaptiveEq)
        return adaptiveEq->tailFrames();
    if (linearPhaseEq)
        return clampToFrames(std::uint64_t(linearPhaseEq->tailFrames()));
    if (transform)
        return transform->tailFrames();
    if (voiceChanger)
        return voiceChanger->tailFrames();
    if (denoiser)
        return denoiser->tailFrames();
    if (resonance)
        return clampToFrames(resonance->tailFrames());
    return 0;
}

void EffectStage::reset()
{
    // Taken once at the start; each idle or running choice below follows from it, so a bypassed
    // entry with an active pair still starts running.
    const bool isAudible = audible();
    const bool bypassedChanger = entry.kind == EffectKind::VoiceChanger && !isAudible;

    rearm(kernelSwitch, isAudible);
    rearm(changerSwitch, isAudible);

    if (entry.kind == EffectKind::Vst3) {
        wetLevel = 0.0f;
        // The output does not count until the plug-in has worked through its latency again; a
        // negative latency is treated as 0.
        pluginWarmupFrames = static_cast<std::uint64_t>(std::max(entry.latencyFrames, 0));
        std::fill(sidechainDelay.begin(), sidechainDelay.end(), 0.0f);
    }

    captureLevel = 1.0f;
    auditionInputEnergy = 0.0;
    auditionOutputEnergy = 0.0;

    if (entry.pluginReference)
        entry.pluginReference->invalidateHistory();

    if (entry.kind == EffectKind::Module) {
        if (entry.moduleReference && entry.moduleReference->processor)
            entry.moduleReference->processor->reset();
        modulePosition = 0;
        moduleCompensation = false;
        // Only a module without latency may sleep. One with latency stays awake when bypassed,
        // since skipping depends on there being no delay to maintain.
        moduleSkip = !isAudible && latency() == 0;
        if (moduleSkip)
            wetLevel = wetTarget = 0.0f;
    }

    if (voiceModule)
        voiceModule->reset();
    if (stereo)
        stereo->reset();
    if (softClip)
        softClip->reset();
    if (adaptiveEq)
        adaptiveEq->reset();
    if (linearPhaseEq)
        linearPhaseEq->reset();
    if (transform)
        transform->reset();
    // An interrupted crossfade can leave up to three instances, and each must lose its history,
    // not just the current one.
    for (auto *changer : {&voiceChanger, &previousVoiceChanger, &overlapVoiceChanger}) {
        if (*changer)
            (*changer)->reset();
    }
    if (denoiser)
        denoiser->reset();
    if (denoiseGate)
        denoiseGate->reset();
    if (resonance)
        resonance->reset();
    if (voiceStrip)
        configureVoiceStrip();

    // Drops a crossfade in progress: from the next frame voiceChanger plays alone, although the
    // older instances stay owned.
    changerTransition = {};
    changerParked = bypassedChanger;
    if (changerParked)
        wetLevel = 0.0f;

    // A bypassed denoiser waits idle; it warms up again when it becomes active.
    denoiseSettle = {};
    if (denoiser && !isAudible) {
        denoiseSettle.waiting = true;
        denoiseSettle.fade = 0.0f;
        wetLevel = 0.0f;
    }

    // Voice changers and denoisers are left out because they have their own idle states,
    // changerParked and denoiseSettle.waiting, set above.
    stageSkip = !isAudible && latency() == 0 && hasKernel() && !voiceChanger && !denoiser;
    if (stageSkip)
        wetLevel = 0.0f;

    if (forceSilent)
        wetTarget = 0.0f;
    if (restartPending)
        restartFade = 0.0f;

    std::fill(dryDelay.begin(), dryDelay.end(), 0.0f);
    std::fill(sidechainDelay.begin(), sidechainDelay.end(), 0.0f);
    dryDelayPosition = 0;
    sidechainDelayPosition = 0;
    // The delay line now holds only zeros, so none of it counts as input yet.
    primedFrames = 0;
}

void EffectStage::processFrame(float &left, float &right, float sidechainLeft, float sidechainRight)
{
    // The first kernel found handles the frame and the rest are passed over, in the same order in
    // which latency and tail look for them.
    if (voiceModule)
        voiceModule->processFrame(left, right);
    else if (stereo)
        stereo->processFrame(left, right);
    else if (softClip)
        softClip->processFrame(left, right);
    else if (adaptiveEq)
        adaptiveEq->processFrame(left, right);
    else if (linearPhaseEq)
        linearPhaseEq->processFrame(&left, &right);
    else if (transform)
        transform->processFrame(left, right);
    else if (voiceChanger)
        processVoiceChangerFrame(left, right);
    else if (denoiser) {
        // The gate must come second, as it acts on the denoised signal.
        denoiser->processFrame(left, right);
        if (denoiseGate)
            denoiseGate->processFrame(left, right);
    } else if (resonance && hasSidechain())
        resonance->process(left, right, sidechainLeft, sidechainRight);
    else if (resonance)
        resonance->process(left, right);
}

void EffectStage::processVoiceChangerFrame(float &left, float &right)
{
    ChangerTransition &transition = changerTransition;
    if (!transition.active) {
        voiceChanger->processFrame(left, right);
        return;
    }
    // Kernels work in place, so the input is copied for the older instances before any of them
    // overwrites it.
    float oldLeft = left;
    float oldRight = right;
    float overlapLeft = left;
    float overlapRight = right;
    if (previousVoiceChanger)
        previousVoiceChanger->processFrame(oldLeft, oldRight);
    voiceChanger->processFrame(left, right);
    // Without an armed crossfade the new instance is heard at once; the previous one has still
    // been fed this frame, which keeps its history current.
    if (!transition.crossfadeArmed)
        return;

    // Blends the interrupted crossfade into oldLeft and oldRight first, so that the main fade
    // below starts from what was being heard.
    if (transition.overlapActive) {
        if (overlapVoiceChanger)
            overlapVoiceChanger->processFrame(overlapLeft, overlapRight);
        const float w = crossfadeWeight(transition.overlapCounter, crossfadeFrames);
        oldLeft = overlapLeft + (oldLeft - overlapLeft) * w;
        oldRight = overlapRight + (oldRight - overlapRight) * w;
        // The weight is taken before the increment, so both end points are played: a length of 384
        // gives counters 0 to 384, or 385 frames.
        if (++transition.overlapCounter > crossfadeFrames)
            transition.overlapActive = false;
    }

    if (!transition.warmedUp) {
        ++transition.warmupCounter;
        // With a 384-frame crossfade and a latency of 1024, the first 1408 frames play the old
        // sound and frame 1409 starts the fade at counter 0.
        if (transition.warmupCounter > std::uint64_t(crossfadeFrames) + std::uint64_t(std::max(latency(), 0))) {
            transition.warmedUp = true;
        } else {
            left = oldLeft;
            right = oldRight;
            return;
        }
    }

    const float w = crossfadeWeight(transition.fadeCounter, crossfadeFrames);
    left = oldLeft + (left - oldLeft) * w;
    right = oldRight + (right - oldRight) * w;
    // Once this clears, the next frame takes the early path at the top and the older instances are
    // no longer run.
    if (++transition.fadeCounter > crossfadeFrames)
        transition.active = false;
}

bool EffectStage::sameState(const EffectStage &other) const
{
    // Both latencies are compared because stages with equal full latency can differ in what they
    // add now, for instance when only one has an active pair. A sidechain on either side rules out
    // a match.
    if (entry.idHash != other.entry.idHash || entry.kind != other.entry.kind || entry.bypassed != other.entry.bypassed
        || !(entry.gain == other.entry.gain) || activeLatency() != other.activeLatency()
        || latency() != other.latency() || entry.sourceEffectId != other.entry.sourceEffectId || hasSidechain()
        || other.hasSidechain())
        return false;
    switch (entry.kind) {
    case EffectKind::Gain:
        return true;
    case EffectKind::Module: {
        const NativeModuleInstance *module = entry.moduleReference.get();
        // The test is not symmetric: this stage must have adopted the module, while `other` must
        // have delivered its initial events. Swapping the two stages can change the answer.
        if (!module || module != other.entry.moduleReference.get() || !module->processor || !moduleAdopted
            || !other.moduleEventsSent || moduleTimingChanged || other.moduleTimingChanged)
            return false;
        // Asks the processor for its present timing, since it may have moved from the timing
        // recorded in the instance.
        const zolv::modules::ModuleTiming timing = module->processor->timing();
        if (timing.status != 0 || timing.latencyFrames != module->timing.latencyFrames
            || timing.tailFrames != module->timing.tailFrames || timing.infiniteTail != module->timing.infiniteTail)
            return false;
        const std::vector<ParameterEvent> &events = entry.moduleEvents;
        const std::vector<ParameterEvent> &otherEvents = other.entry.moduleEvents;
        // The four-iterator form also compares lengths, and the events must match in order.
        return std::equal(events.begin(), events.end(), otherEvents.begin(), otherEvents.end(),
                          [](const ParameterEvent &a, const ParameterEvent &b) {
                              return a.parameterIndex == b.parameterIndex && a.frameOffset == b.frameOffset
                                  && a.value == b.value;
                          });
    }
    case EffectKind::VoiceChanger:
        return !other.changerTransition.active
            && sameVoiceChangerSettings(entry.voiceChanger, other.entry.voiceChanger);
    default:
        return false;
    }
}

const VoiceChangerSettings &EffectStage::changerSettingsHeard() const
{
    // The old settings count only until warm-up ends; from the first fade frame the new ones are
    // reported, although the old instance is still mixed in.
    const ChangerTransition &transition = changerTransition;
    return transition.active && transition.crossfadeArmed && !transition.warmedUp ? transition.fromSettings
                                                                                  : changerSettings;
}

ChangerHold EffectStage::changerHold() const
{
    const ChangerTransition &transition = changerTransition;
    ChangerHold hold;
    // The cap of length plus one is the value the counter holds when the overlap ends. A result of
    // 0 means either no overlap or one that has not played a frame.
    hold.overlapPosition = transition.overlapActive ? std::uint32_t(std::min<std::uint64_t>(transition.overlapCounter,
                                                                                             crossfadeFrames + 1u))
                                                    : 0;
    if (transition.warmedUp) {
        hold.fadePosition = std::uint32_t(std::min<std::uint64_t>(transition.fadeCounter, crossfadeFrames + 1u));
        // Returns with holding false and framesToFade 0, as the fade has already begun.
        return hold;
    }
    // processVoiceChangerFrame starts the fade on the frame that takes the warm-up counter past
    // the crossfade length plus the latency.
    const std::uint64_t warmup = std::uint64_t(crossfadeFrames) + std::uint64_t(std::max(latency(), 0));
    hold.holding = true;
    // With a warm-up of 1408 and a counter of 1000, 408 frames remain; at 0 the next frame starts
    // the fade. The comparison keeps the unsigned subtraction from wrapping.
    hold.framesToFade = std::uint32_t(warmup > transition.warmupCounter ? warmup - transition.warmupCounter : 0);
    return hold;
}

} // namespace zolv::session::graph
