/*
 * Runs one chain of effect stages in place over an interleaved stereo block, from input metering
 * through the stages to the gain, clamp and output meter. processStageChain builds a StageRun per
 * stage, and runStageFamily sends it to the plain, kernel or shared-instance runner; a stage that
 * joins or leaves goes through runFadingStage, which crossfades around that same runner. Stages
 * keep their delay lines, wet amounts and fades between blocks, while the audition capture, the
 * probe and the scratch input belong to the graph. Inspection and level matching bracket a stage's
 * run, so their order around it matters.
 */
#include "core/audio/graph/process/block_context.h"

#include "core/audio/graph/graph_constants.h"
#include "core/audio/graph/process/block_levels.h"
#include "core/audio/graph/stages/module_guard.h"
#include "core/session/modules/native_module_instance.h"
#include "core/session/modules/prepared_plugin_worker.h"

#include <algorithm>
#include <cmath>

namespace zolv::session::graph {

namespace {

// What the block path does with one effect stage in one block.
struct StageRun {
    BlockContext &context;
    StageChain &chain;
    EffectStage &stage;
    float *block = nullptr;
    std::uint64_t frames = 0;
    std::int32_t runningLatency = 0; // the path latency up to and including this stage
    // What the stage adds to the path at present. It can differ from stage.latency(), and the
    // capture latency is computed from the difference.
    std::int32_t effectiveLatency = 0;
    std::int32_t auditionMode = 0;   // 0 when the stage is not auditioned
    bool inspected = false;
    // Set by a shared-instance stage that cannot deliver; processStageChain then leaves its loop
    // and silences the chain.
    bool held = false;
};

// These modes compare the stage's input with its output, so a stage auditioned this way must keep
// running while inactive; the sleep and skip tests ask here too.
bool levelMatched(std::int32_t mode)
{
    return mode == kAuditionDryMatched || mode == kAuditionProcessedMatched;
}

// Writes one pair into a ring of interleaved frames and returns the pair written `length`
// frames earlier (the input itself for an empty ring).
void delayPair(std::vector<float> &ring, std::uint64_t &position, float &left, float &right)
{
    const std::uint64_t length = ring.size() / 2;
    if (length == 0)
        return;
    // The slot about to be overwritten holds the oldest pair, so one swap both stores and fetches.
    // With a length of 3, the pair put into slot 0 at frame 0 comes back at frame 3, when the
    // position has wrapped to 0.
    float *slot = ring.data() + 2 * position;
    std::swap(left, slot[0]);
    std::swap(right, slot[1]);
    position = position + 1 == length ? 0 : position + 1;
}

// Stores one frame of the audition signal. It is sanitised here because it is taken inside the
// chain, ahead of the final clamp. The graph has one capture buffer, so a later capture of the
// same frame overwrites an earlier one.
void capture(SessionGraph::Impl &graph, std::uint64_t frame, float left, float right)
{
    graph.captureBuffer[2 * frame] = sanitizeSample(left, kChainOutputLimit);
    graph.captureBuffer[2 * frame + 1] = sanitizeSample(right, kChainOutputLimit);
    graph.captureValid = true;
}

// Sum of squares over both sides, not divided by the frame count.
double blockEnergy(const float *block, std::uint64_t frames)
{
    double sum = 0.0;
    for (std::uint64_t i = 0; i < 2 * frames; ++i)
        sum += double(block[i]) * block[i];
    return sum;
}

// Advances a switch fade by one frame; the value moves from `from` to `to` along the smoother
// step over `length` frames, then on to `next` when that differs.
void advanceSwitch(SwitchFade &fade, std::uint32_t length)
{
    if (fade.countdown > 0) {
        --fade.countdown;
        fade.value = fade.from;
        return;
    }
    // Nothing is running or requested, so the value stays where the last fade left it.
    if (!fade.active && !fade.pending && fade.next == fade.to)
        return;
    if (!fade.active) {
        fade.active = true;
        fade.pending = false;
        fade.step = 0;
        // A request that arrived at rest becomes the goal here. One that arrives during a fade
        // waits in `next` until that fade has ended, so the value does not jump to another curve
        // midway.
        if (fade.next != fade.to && fade.from == fade.to)
            fade.to = fade.next;
    }
    const float x = std::min(1.0f, float(fade.step) / float(length));
    // The casts to int keep the difference signed, so a switch from 1 to 0 gives -1 and the value
    // falls. With a length of 4, step 2 gives x = 0.5, the curve gives 0.5 and the value is
    // halfway.
    fade.value = float(fade.from) + float(int(fade.to) - int(fade.from)) * smootherStep(x);
    // Steps 0 to `length` are all played, length + 1 frames in total, so that the last one lands
    // on x = 1. A queued request then starts a new fade from the side just reached, without
    // leaving the active state.
    if (++fade.step > length) {
        fade.value = fade.to;
        if (fade.next != fade.to) {
            fade.from = fade.to;
            fade.to = fade.next;
            fade.step = 0;
        } else {
            fade.active = false;
            fade.from = fade.to;
        }
    }
}

// True from the request until the fade rests on the requested side. Meanwhile the fade's value
// replaces the one-pole wet amount; a fade that is not in use leaves the wet amount to its glide.
bool switchEngaged(const SwitchFade &fade)
{
    return fade.inUse && (fade.active || fade.pending || fade.countdown > 0 || fade.next != fade.to);
}

// One side of the inspected stage (its input or its output): envelope, levels, evenly spaced
// samples and the caller's tap.
void observeBlock(StageRun &run, EnvelopeRing &ring, LevelQuartet &levels,
                  std::array<float, kProbeSamples> &samples, std::array<float, 2 * 1024> AnalysisTap::*side)
{
    const AnalysisProbe &probe = run.context.graph.probe;
    ring.add(run.block, run.frames, probe.binLength);
    levels = measureLevels(run.block, run.frames);
    // sampleCount is at most the frame count, so no frame is read twice: 480 frames with 4 samples
    // would read frames 0, 120, 240 and 360.
    for (std::uint64_t m = 0; m < probe.sampleCount; ++m)
        samples[m] = evenlySpacedSample(run.block, run.frames, probe.sampleCount, m);
    // The tap is optional. Each of its sides has room for 1024 stereo frames, so an inspected
    // block must not be longer than that when a tap is given.
    if (AnalysisTap *tap = run.context.tap) {
        tap->frames = run.frames;
        std::copy(run.block, run.block + 2 * run.frames, (tap->*side).begin());
    }
}

// Opens the inspection before the stage has touched the block. It needs effectiveLatency and the
// context's currentMeteredFrames to be set already, and finishInspection must follow the stage's
// run to fill the other half of the same probe.
void beginInspection(StageRun &run)
{
    SessionGraph::Impl &graph = run.context.graph;
    AnalysisProbe &probe = graph.probe;
    EffectStage &stage = run.stage;
    run.context.inspectedMet = true;
    // The kernels' statistics describe the inspected block.
    if (stage.voiceModule)
        stage.voiceModule->resetStatistics();
    if (stage.denoiser)
        stage.denoiser->resetStatistics();
    if (stage.denoiseGate)
        stage.denoiseGate->resetStatistics();
    probe.effectKey = graph.inspectedKey ? graph.inspectedKey : graph.inspectedEffectId;
    probe.matched = true;
    // The stage may have been found through its paired entry's id; the bypass reported is that of
    // the entry that was asked for.
    probe.bypassed = stage.entry.idHash == graph.inspectedEffectId ? stage.entry.bypassed : stage.pairedBypassed;
    // Stream position at the end of this block: with 4800 frames metered before and a block of 480
    // it reads 5280.
    probe.framePosition = run.context.currentMeteredFrames + run.frames;
    probe.blockFrames = static_cast<std::uint32_t>(run.frames);
    // At least one frame per bin, since the integer division gives 0 when the rate is below the
    // divisor.
    probe.binLength = static_cast<std::uint32_t>(std::max(1, graph.sampleRate / kEnvelopeBinDivisor));
    probe.latency = run.effectiveLatency;
    probe.tail = stage.tailFrames();
    probe.otherId = stage.pairedEntryId;
    // Read before the stage runs, so this is the wet amount at the start of the block, unlike
    // adaptiveMix in readKernel.
    probe.wetAmount = stage.wetLevel;
    probe.sampleCount = std::min<std::uint64_t>(run.frames, kProbeSamples);
    observeBlock(run, probe.inputRing, probe.input, probe.inputSamples, &AnalysisTap::input);
}

void finishInspection(StageRun &run)
{
    AnalysisProbe &probe = run.context.graph.probe;
    observeBlock(run, probe.outputRing, probe.output, probe.outputSamples, &AnalysisTap::output);
    // The input ring's count stands for both envelopes: in an inspected block the two rings take
    // the same number of frames with the same bin length.
    probe.envelopeCount = probe.inputRing.snapshot(probe.inputEnvelope);
    probe.outputRing.snapshot(probe.outputEnvelope);
}

// The readings of the stage's kernel for the probe.
void readKernel(StageRun &run)
{
    // Called after the block's last frame, so the readings cover the whole block. The first kernel
    // found is the one read; probe fields that belong to other kernels are left untouched.
    AnalysisProbe &probe = run.context.graph.probe;
    const EffectStage &stage = run.stage;
    if (stage.voiceModule) {
        probe.effectLevel = stage.voiceModule->statistics().maxReductionDb;
    } else if (stage.stereo) {
        probe.stereoCorrelation = stage.stereo->correlation();
        probe.stereoCorrelationValid = stage.stereo->correlationValid();
    } else if (stage.adaptiveEq) {
        probe.adaptiveVoicing = stage.adaptiveEq->voicing();
        probe.adaptiveTrimDb = stage.adaptiveEq->reportedTrimDb();
        probe.adaptiveVoiced = stage.adaptiveEq->voiced();
        probe.adaptiveAdapting = stage.adaptiveEq->adapting();
        probe.correctionDb = stage.adaptiveEq->appliedGainsDb();
        probe.inputBandDb = stage.adaptiveEq->inputBandLevelsDb();
        probe.outputBandDb = stage.adaptiveEq->outputBandLevelsDb();
        const zolv::audio::AdaptiveEqProcessor::LiveFilter filter = stage.adaptiveEq->liveFilter();
        probe.adaptiveSections = filter.sections;
        probe.adaptiveGain = filter.gain;
        // The stage blends dry and processed by its wet level, as it stood after the block's last frame.
        probe.adaptiveMix = stage.wetLevel;
    } else if (stage.transform) {
        probe.transformStatus = stage.transform->pitchStatus();
        probe.analysisWindowFrames = stage.transform->analysisWindowFrames();
        probe.decisionLatencyFrames = stage.transform->decisionLatencyFrames();
    } else if (stage.voiceChanger) {
        probe.changerStatus = stage.voiceChanger->status();
        probe.changerSwitching = switchEngaged(stage.changerSwitch) || stage.changerTransition.active;
    } else if (stage.denoiser) {
        probe.voiceProbability = stage.denoiser->voiceProbability();
        // A waiting denoiser is not being fed, so it counts as not ready even when isReady()
        // holds.
        probe.denoiseReady = stage.denoiser->isReady() && !stage.denoiseSettle.waiting;
        // Denoiser and gate reductions are added in decibels: 6 dB and 4 dB read as 10 dB.
        probe.effectLevel = stage.denoiser->statistics().reductionDb
            + (stage.denoiseGate ? stage.denoiseGate->statistics().maxReductionDb : 0.0f);
        probe.analysisWindowFrames = stage.denoiser->analysisWindowFrames();
        probe.decisionLatencyFrames = stage.denoiser->processingLatencyFrames();
    } else if (stage.resonance) {
        probe.resonance = stage.resonance->telemetry();
        probe.effectLevel = -probe.resonance.reductionDb;
        probe.analysisWindowFrames = stage.resonance->frameSize();
        probe.decisionLatencyFrames = stage.resonance->hop();
    }
}

// The built-in voice strip, a chunk at a time: its denoising (when it runs) frame by frame, writing
// the chain's voice activity, then the strip's stages over the chunk, each in turn.
void runVoiceStrip(StageRun &run)
{
    EffectStage &stage = run.stage;
    zolv::audio::VoiceChannelStrip &strip = *stage.voiceStrip;
    const float fraction = run.context.graph.smoothing8ms;
    // Without denoising, or without a buffer for it, the chain's voice activity is left as it
    // stands.
    const bool denoises = stage.stripDenoises() && !run.chain.voiceActivity.empty();
    // Cleared once per block and not per chunk, since finishStripMeters reads the meters for the
    // whole block.
    zolv::audio::clearStripMeters(strip);
    float left[zolv::audio::kStripBlockFrames];
    float right[zolv::audio::kStripBlockFrames];
    for (std::uint64_t start = 0; start < run.frames; start += zolv::audio::kStripBlockFrames) {
        const std::uint64_t count = std::min<std::uint64_t>(zolv::audio::kStripBlockFrames, run.frames - start);
        float *block = run.block + 2 * start;
        for (std::uint64_t j = 0; j < count; ++j) {
            float l = block[2 * j];
            float r = block[2 * j + 1];
            // Also splits the interleaved pairs into left and right, which processStripBlock then
            // works on in place. The whole chunk is denoised before the strip's other stages see
            // it.
            zolv::audio::processStripDenoise(strip, stage.stripSettings, l, r, fraction);
            left[j] = l;
            right[j] = r;
            if (denoises)
                run.chain.voiceActivity[start + j] = strip.meanVoiceProbability;
        }
        zolv::audio::processStripBlock(strip, stage.stripSettings, left, right, count, stage.sampleRate, fraction, {});
        for (std::uint64_t j = 0; j < count; ++j) {
            block[2 * j] = left[j];
            block[2 * j + 1] = right[j];
        }
    }
    if (run.inspected) {
        // The strip converts its lowest gains to reductions once per block, on request.
        zolv::audio::finishStripMeters(strip, run.frames);
        float level = 0.0f;
        // The strip reports its strongest single module, not a sum: reductions of 3, 6 and 2 dB
        // give 6 dB. Modules numbered below the gate do not count.
        for (int module = zolv::audio::StripModuleGate; module < zolv::audio::kStripModuleCount; ++module)
            level = std::max(level, strip.meters[std::size_t(module)].gainReductionDb);
        run.context.graph.probe.effectLevel = level;
        run.context.graph.probe.stripModules = strip.meters;
        run.context.graph.probe.stripModulesValid = true;
    }
}

// Stages without a kernel: a voice strip runs unless bypassed (switching it is a join or a
// departure, see ChainFade); a gain stage glides to its gain, or to unity while bypassed, so
// that switching it never steps.
void runPlainStage(StageRun &run)
{
    EffectStage &stage = run.stage;
    if (stage.voiceStrip) {
        if (!stage.entry.bypassed)
            runVoiceStrip(run);
        return;
    }
    if (stage.entry.kind != EffectKind::Gain)
        return;
    const float target = stage.entry.bypassed ? 1.0f : stage.entry.gain;
    // Resting on unity would multiply the block by 1, so it is left alone. A gain still on its way
    // to unity keeps gliding, across blocks too, through currentGain.
    if (stage.currentGain == target && target == 1.0f)
        return;
    stage.currentGain = applyGlidingGain(run.block, run.frames, stage.currentGain, target,
                                         run.context.graph.smoothing8ms);
}

// Fetches one frame of the stage's key. The caller's values remain when the stage has no sidechain
// or its channel index is out of range, so they act as the default: kernel stages pass their own
// input, shared instances pass silence. A muted chain gets a silent key, so that no other
// channel's signal enters it this way.
void sidechainPair(const StageRun &run, std::uint64_t frame, float &left, float &right)
{
    const SessionGraph::Impl &graph = run.context.graph;
    const EffectStage &stage = run.stage;
    if (run.chain.mute) {
        left = right = 0.0f;
        return;
    }
    if (!stage.hasSidechain() || stage.sidechainChannel >= graph.channels.size())
        return;
    const std::vector<float> &tap = graph.channels[stage.sidechainChannel].sidechainTap;
    // A channel without a tap buffer gives a silent key, not the caller's default.
    if (tap.empty()) {
        left = right = 0.0f;
        return;
    }
    left = tap[2 * frame];
    right = tap[2 * frame + 1];
}

// Kernel stages: the dry path runs through the dry delay line, the kernel processes the frame
// unless the stage waits, sleeps or is parked, and the output crossfades between the two by the
// wet amount (or a switch fade).
void runKernelStage(StageRun &run)
{
    SessionGraph::Impl &graph = run.context.graph;
    EffectStage &stage = run.stage;
    const float attack = graph.smoothing8ms;
    const bool isChanger = stage.entry.kind == EffectKind::VoiceChanger;
    const bool active = stage.audible();
    const std::int32_t latency = stage.latency();
    // The denoiser and the voice changer are blended against the undelayed input, the other
    // kernels against the output of the dry delay line.
    const bool undelayedDry = stage.denoiser || isChanger;
    SwitchFade &fade = isChanger ? stage.changerSwitch : stage.kernelSwitch;
    const std::uint32_t fadeLength = isChanger
        ? std::uint32_t(std::max(1, graph.sampleRate / kChangerCrossfadeDivisor))
        : stageSwitchFrames(graph.sampleRate);
    // A stage may sleep only if stopping it goes unnoticed: it is inactive, has no latency and no
    // tail, and neither level matching nor a de-esser reading needs its output. It actually sleeps
    // once the wet amount has died away.
    const bool sleepAllowed = !stage.denoiser && !isChanger && latency == 0 && !active && stage.tailFrames() == 0
        && !levelMatched(run.auditionMode)
        && !(stage.isDeesser() && (run.inspected || run.auditionMode == kAuditionDeesserSidechain));
    // forceSilent takes the wet amount to 0 without making the stage inactive, so it does not put
    // the kernel to sleep.
    const float wetTarget = active && !stage.forceSilent ? 1.0f : 0.0f;
    if (stage.linearPhaseEq)
        stage.linearPhaseEq->resetStatistics(); // its statistics describe one block

    for (std::uint64_t j = 0; j < run.frames; ++j) {
        const float inLeft = run.block[2 * j];
        const float inRight = run.block[2 * j + 1];
        float dryLeft = inLeft;
        float dryRight = inRight;
        // The line is fed in every frame, also while the kernel is idle, so that its history is
        // complete when the stage is switched on.
        delayPair(stage.dryDelay, stage.dryDelayPosition, dryLeft, dryRight);
        float keyLeft = inLeft;
        float keyRight = inRight;
        sidechainPair(run, j, keyLeft, keyRight);

        DenoiseSettle &settle = stage.denoiseSettle;
        if (stage.denoiser) {
            // Switching on starts a settle period: the fade stays at 0 for `latency` frames while
            // the kernel is fed, then glides up. With a latency of 480, frames 1 to 480 count down
            // and frame 481 takes the first glide step.
            if (active && settle.waiting) {
                settle.waiting = false;
                settle.countdown = latency;
                settle.fade = 0.0f;
            }
            if (!settle.waiting) {
                if (settle.countdown > 0)
                    --settle.countdown;
                else
                    glide(settle.fade, 1.0f, attack);
            }
            // Waiting begins only after the wet amount has died away, so the denoiser keeps
            // running through its own fade-out.
            if (!active && stage.wetLevel <= kSilentWet)
                settle.waiting = true;
        }
        if (isChanger && !active && !stage.changerParked) {
            // An engaged switch fade must end before the changer is parked, however low the wet
            // amount is.
            const bool settled = fade.inUse && switchEngaged(fade) ? false : stage.wetLevel <= kSilentWet;
            if (settled) {
                // The kernel is reset once on parking; changerParked then keeps this branch closed
                // and the kernel idle in the frames that follow.
                stage.voiceChanger->reset();
                stage.changerParked = true;
                fade.countdown = 0;
                stage.wetLevel = 0.0f;
            }
        }
        // Decided frame by frame, because the wet amount can reach the threshold in the middle of
        // a block. What is left of it is then snapped to 0.
        stage.stageSkip = sleepAllowed && stage.wetLevel <= kSilentWet;
        if (stage.stageSkip)
            stage.wetLevel = 0.0f;

        float left = inLeft;
        float right = inRight;
        const bool idle = (stage.denoiser && settle.waiting) || stage.stageSkip || stage.changerParked;
        if (!idle)
            stage.processFrame(left, right, keyLeft, keyRight);
        if (stage.denoiser) {
            // Until the settle fade rises this passes the input through, so the denoiser's first
            // output after a start is not heard.
            left = inLeft + (left - inLeft) * settle.fade;
            right = inRight + (right - inRight) * settle.fade;
        }

        // Taken before the wet blend, so a processed capture carries the kernel's output unmixed,
        // whatever the wet amount.
        if (run.auditionMode != 0) {
            float capturedLeft = dryLeft;
            float capturedRight = dryRight;
            if (run.auditionMode == kAuditionRemoved) {
                // Only the denoiser and the resonance kernel report what they removed; other
                // kernels capture silence in this mode.
                capturedLeft = capturedRight = 0.0f;
                if (stage.denoiser) {
                    const zolv::audio::DenoisePair removed = stage.denoiser->removedComponent();
                    capturedLeft = removed[0] * settle.fade;
                    capturedRight = removed[1] * settle.fade;
                } else if (stage.resonance) {
                    const std::array<float, 2> removed = stage.resonance->removedSamples();
                    capturedLeft = removed[0];
                    capturedRight = removed[1];
                }
            } else if (run.auditionMode == kAuditionDeesserSidechain) {
                const std::array<float, 2> band = stage.isDeesser() ? stage.voiceModule->deesserBandSample()
                                                                    : std::array<float, 2>{0.0f, 0.0f};
                capturedLeft = band[0];
                capturedRight = band[1];
            } else if (run.auditionMode == kAuditionProcessedMatched) {
                capturedLeft = left;
                capturedRight = right;
            } else if (undelayedDry) {
                capturedLeft = inLeft;
                capturedRight = inRight;
            }
            capture(graph, j, capturedLeft, capturedRight);
            // Exchanges the latency the stage adds at present for its full one. With 100 frames
            // ahead of it and a stage latency of 480 of which 0 is added, this is 100 + 480 - 0 =
            // 580; when all 480 are added, 580 + 480 - 480 is 580 too.
            graph.captureLatency = run.runningLatency + latency - run.effectiveLatency;
        }
        if (run.inspected && stage.isDeesser()) {
            const std::array<float, 2> band = stage.voiceModule->deesserBandSample();
            graph.probe.deesserPeaks[0] = std::max(graph.probe.deesserPeaks[0], std::abs(band[0]));
            graph.probe.deesserPeaks[1] = std::max(graph.probe.deesserPeaks[1], std::abs(band[1]));
            graph.probe.deesserValid = true;
        }
        // A value of -1 marks frames for which the denoiser is not ready, as distinct from a
        // probability of 0.
        if (stage.denoiser && !run.chain.voiceActivity.empty())
            run.chain.voiceActivity[j] = stage.denoiser->isReady() ? stage.denoiser->voiceProbability() : -1.0f;

        glide(stage.wetLevel, wetTarget, attack);
        float value = stage.wetLevel;
        const bool fading = switchEngaged(fade);
        if (fading) {
            // The request is renewed during the fade, so a stage toggled midway first completes
            // the fade and then turns back.
            fade.next = active ? 1 : 0;
            advanceSwitch(fade, fadeLength);
            value = fade.value;
            // The wet amount follows the switch, so that it takes over where the switch ends.
            stage.wetLevel = value;
        }

        const float baseLeft = undelayedDry ? inLeft : dryLeft;
        const float baseRight = undelayedDry ? inRight : dryRight;
        // A changer, or a stage at the off end of its switch fade, passes the undelayed input
        // unchanged here, not the delayed dry path.
        if (value == 0.0f && (isChanger || fading)) {
            left = inLeft;
            // Fully on, a stage with undelayed dry skips the blend and keeps the kernel's output
            // exact. Otherwise dry 0.2 and processed 0.6 at a value of 0.25 give 0.3.
            right = inRight;
        } else if (!(value == 1.0f && undelayedDry)) {
            left = baseLeft + (left - baseLeft) * value;
            right = baseRight + (right - baseRight) * value;
        }
        run.block[2 * j] = left;
        run.block[2 * j + 1] = right;
    }
    if (run.inspected)
        readKernel(run);
}

// Plug-in (kind 14) and module (kind 15) stages: the shared instance processes a copy of the
// block; the dry path runs through the dry delay line, the key through its alignment line. A stage
// that cannot deliver holds the chain.
void runSharedInstanceStage(StageRun &run)
{
    SessionGraph::Impl &graph = run.context.graph;
    EffectStage &stage = run.stage;
    const bool isPlugin = stage.entry.kind == EffectKind::Vst3;
    const bool active = stage.audible();
    const std::int32_t latency = stage.latency();
    const float attack = graph.smoothing8ms;

    // Gathers what the instance and the blend need: the raw copy to process, the delayed dry
    // signal and the key. run.block is not written here, so the raw input is still there for the
    // fades at the end.
    for (std::uint64_t j = 0; j < run.frames; ++j) {
        float left = run.block[2 * j];
        float right = run.block[2 * j + 1];
        stage.inputCopy[2 * j] = left;
        stage.inputCopy[2 * j + 1] = right;
        delayPair(stage.dryDelay, stage.dryDelayPosition, left, right);
        stage.delayedDry[2 * j] = left;
        stage.delayedDry[2 * j + 1] = right;
        if (stage.hasSidechain() && !stage.sidechainInput.empty()) {
            float keyLeft = 0.0f;
            float keyRight = 0.0f;
            sidechainPair(run, j, keyLeft, keyRight);
            delayPair(stage.sidechainDelay, stage.sidechainDelayPosition, keyLeft, keyRight);
            stage.sidechainInput[2 * j] = keyLeft;
            stage.sidechainInput[2 * j + 1] = keyRight;
        }
    }
    const float *key = stage.hasSidechain() && !stage.sidechainInput.empty() ? stage.sidechainInput.data() : nullptr;

    bool usable = false;
    bool plainDry = false;
    const float *processed = nullptr;
    if (isPlugin) {
        PreparedPluginWorker *plugin = stage.entry.pluginReference.get();
        // When the stream generation has moved, the stage starts over with it: fully dry, the key
        // line cleared and a whole latency of warm-up ahead.
        if (plugin && plugin->streamGeneration() != stage.pluginGeneration) {
            stage.wetLevel = 0.0f;
            stage.pluginWarmupFrames = std::uint64_t(std::max(latency, 0));
            std::fill(stage.sidechainDelay.begin(), stage.sidechainDelay.end(), 0.0f);
            stage.pluginGeneration = plugin->streamGeneration();
        }
        const std::int32_t readiness = plugin ? plugin->readiness(latency) : kPluginUnusable;
        // A block is the plug-in's own only once its whole latency had passed through it before
        // the block; the block that completes the warm-up still starts with older output.
        const bool warmedUp = stage.pluginWarmupFrames == 0;
        std::int32_t result = kPluginNotDelivered;
        if (plugin && readiness == kPluginReady && run.frames > 0) {
            result = plugin->process(stage.inputCopy.data(), key, stage.inputCopy.data(), run.frames,
                                     stage.pluginGeneration);
            // With a latency of 512 and blocks of 256, two accepted blocks bring the count to 0;
            // warmedUp was read before the call, so the third block is the first that can be
            // usable. The min keeps the unsigned count from wrapping below 0.
            if (result < kPluginNotDelivered)
                stage.pluginWarmupFrames -= std::min<std::uint64_t>(stage.pluginWarmupFrames, run.frames);
        }
        const bool usableTest = plugin && plugin->usable();
        const bool delivered = run.frames > 0 ? result == 0 : readiness == kPluginReady;
        usable = delivered && usableTest && warmedUp;
        // An unusable block falls back to dry at once, and the next usable one glides in from 0
        // instead of stepping.
        if (!usable)
            stage.wetLevel = 0.0f;
        // With no usable instance and the stage inactive, the undelayed input passes; the restart
        // fade is taken to 0 to match.
        if (!active && !usableTest) {
            stage.restartFade = 0.0f;
            plainDry = true;
        }
        processed = stage.inputCopy.data();
        // The chain is held only when an active stage has no usable instance. A usable plug-in
        // that missed this block, or is still warming up, plays the delayed dry signal instead.
        run.held = active && !usableTest;
        if (run.inspected)
            graph.probe.noPlugin = plugin == nullptr;
    } else {
        NativeModuleInstance *module = stage.entry.moduleReference.get();
        zolv::modules::Processor *processor = module ? module->processor.get() : nullptr;
        if (processor) {
            const zolv::modules::ModuleTiming &frozen = module->timing;
            auto moved = [&](const zolv::modules::ModuleTiming &now) {
                return now.latencyFrames != frozen.latencyFrames || now.tailFrames != frozen.tailFrames
                    || now.infiniteTail != frozen.infiniteTail;
            };
            // Raised here and not lowered in this function. While it stands, the module is not
            // processed and the chain is held, because the stored latency and tail no longer
            // describe it.
            if (moved(processor->timing()))
                stage.moduleTimingChanged = true;
            // Events go out with one block and are marked as sent only when that block is
            // delivered, so a failed call offers them again next time.
            const bool eventsPending = !stage.moduleEventsSent && !stage.entry.moduleEvents.empty();
            // A skipped module is not called, yet counts as usable and does not hold the chain.
            // Pending events prevent the skip, so that an inactive module still receives them.
            stage.moduleSkip = !stage.moduleTimingChanged && !stage.moduleFailed && latency == 0 && !active
                && !levelMatched(run.auditionMode) && !eventsPending && stage.wetLevel <= kSilentWet;
            bool delivered = false;
            if (stage.moduleSkip) {
                stage.wetLevel = 0.0f;
            } else if (!stage.moduleTimingChanged && run.frames > 0) {
                // Cleared first, so that frames the module leaves unwritten are silence and not
                // the previous block.
                zeroFrames(stage.moduleOutput, run.frames);
                const zolv::modules::ModuleBlock block{stage.inputCopy.data(), key, stage.moduleOutput.data(),
                                                       run.frames, graph.blockCapacity, stage.modulePosition};
                const ParameterEvent *events = eventsPending ? stage.entry.moduleEvents.data() : nullptr;
                const std::size_t eventCount = eventsPending ? stage.entry.moduleEvents.size() : 0;
                delivered = processModuleSafely(*processor, module->format, block, events, eventCount);
                if (delivered && eventsPending)
                    stage.moduleEventsSent = true;
                const zolv::modules::ModuleTiming after = processor->timing();
                if (moved(after))
                    stage.moduleTimingChanged = true;
                // Judged anew after each call, so a module that failed in one block can recover in
                // the next. Its position advances only over blocks that succeeded.
                stage.moduleFailed = !delivered || after.status != 0;
                if (!stage.moduleFailed)
                    stage.modulePosition += run.frames;
            }
            usable = stage.moduleSkip || (delivered && !stage.moduleFailed && !stage.moduleTimingChanged);
            if (run.inspected) {
                graph.probe.moduleTiming = processor->timing();
                graph.probe.moduleStatus = graph.probe.moduleTiming.status;
                graph.probe.effectLevel = graph.probe.moduleTiming.gainReductionDb;
                graph.probe.stateByte = graph.probe.moduleTiming.infiniteTail ? 1 : 0;
            }
        }
        processed = stage.moduleOutput.data();
        // Unlike a plug-in, a module that cannot deliver holds the chain even while inactive. A
        // missing processor leaves `usable` false and has the same effect.
        run.held = !usable;
        if (run.inspected) {
            graph.probe.noModule = processor == nullptr;
            graph.probe.moduleFault = stage.moduleTimingChanged;
        }
    }
    if (run.inspected && !usable)
        graph.probe.matched = false;
    if (run.held)
        return;

    const bool compensated = isPlugin || stage.moduleCompensation;
    const bool delayedDrySource = !plainDry && (isPlugin || (stage.moduleCompensation && latency > 0) || active);
    const std::uint64_t lineLength = stage.dryDelay.size() / 2;
    // The shortcut needs each fade to rest at its fully wet end. The dry and key lines were fed
    // above, so leaving out the loop below loses no history.
    const bool fadesSettled = stage.wetLevel == 1.0f && usable && active && !stage.moduleSkip
        && (!compensated || (stage.restartFade == 1.0f && !stage.restartPending));
    if (fadesSettled && run.auditionMode == 0) {
        // Fully wet: the block is the instance's output.
        std::copy(processed, processed + 2 * run.frames, run.block);
        return;
    }
    // Local copies keep the per-frame glides in registers.
    float wet = stage.wetLevel;
    float restartFade = stage.restartFade;
    const float wetGoal = usable && active ? 1.0f : 0.0f;
    for (std::uint64_t j = 0; j < run.frames; ++j) {
        // While a restart is pending, an active stage's restart fade waits for the dry line to
        // fill. With a line of 480 frames and blocks of 256, the second block has primedFrames =
        // 256 and the fade starts at j = 223, where 223 + 1 + 256 = 480.
        glide(wet, wetGoal, attack);
        if (!stage.restartPending)
            glide(restartFade, active ? 1.0f : 0.0f, attack);
        else if (!active)
            glide(restartFade, 0.0f, attack);
        else if (j + 1 + stage.primedFrames >= lineLength)
            glide(restartFade, 1.0f, attack);

        const float inLeft = run.block[2 * j];
        const float inRight = run.block[2 * j + 1];
        const float dryLeft = delayedDrySource ? stage.delayedDry[2 * j] : inLeft;
        const float dryRight = delayedDrySource ? stage.delayedDry[2 * j + 1] : inRight;
        float left = dryLeft;
        float right = dryRight;
        if (usable && !stage.moduleSkip) {
            left = dryLeft + (processed[2 * j] - dryLeft) * wet;
            right = dryRight + (processed[2 * j + 1] - dryRight) * wet;
        }
        if (compensated) {
            const float fade = restartFade;
            // The ends are tested exactly, so a settled fade returns its side without rounding. At
            // 0 that side is the raw input, whatever the wet amount.
            left = fade == 0.0f ? inLeft : fade == 1.0f ? left : inLeft + (left - inLeft) * fade;
            right = fade == 0.0f ? inRight : fade == 1.0f ? right : inRight + (right - inRight) * fade;
        }
        if (run.auditionMode != 0) {
            const bool processedCapture = run.auditionMode == kAuditionProcessedMatched && usable && !stage.moduleSkip;
            capture(graph, j, processedCapture ? processed[2 * j] : dryLeft,
                    processedCapture ? processed[2 * j + 1] : dryRight);
            graph.captureLatency = isPlugin ? run.runningLatency
                                            : run.runningLatency + latency - run.effectiveLatency;
        }
        run.block[2 * j] = left;
        run.block[2 * j + 1] = right;
    }
    stage.wetLevel = wet;
    stage.restartFade = restartFade;
    if (stage.restartPending && (stage.restartFade == 1.0f || !active))
        stage.restartPending = false;
}

bool isKernelStage(const EffectStage &stage)
{
    return stage.entry.kind == EffectKind::VoiceChanger || stage.hasKernel();
}

void runStageFamily(StageRun &run)
{
    if (run.stage.entry.kind == EffectKind::Vst3 || run.stage.entry.kind == EffectKind::Module)
        runSharedInstanceStage(run);
    else if (isKernelStage(run.stage))
        runKernelStage(run);
    else
        runPlainStage(run);
}

// The next value of a chain fade: it holds through a join's countdown, then moves from `from`
// to `to` along the smoother step and ends there.
float advanceChainFade(ChainFade &fade, std::uint32_t length)
{
    if (fade.countdown > 0) {
        --fade.countdown;
        return fade.value;
    }
    // From 0 to 1 over 480 frames, step 240 gives x = 0.5 and a value of 0.5, and step 480 ends on
    // `to`.
    fade.value = fade.from + (fade.to - fade.from) * smootherStep(std::min(1.0f, float(fade.step) / float(length)));
    if (++fade.step > length) {
        fade.value = fade.to;
        fade.active = false;
    }
    return fade.value;
}

// Runs the stage and crossfades its output against its input by its chain fade (joining or
// leaving the chain).
void runFadingStage(StageRun &run)
{
    SessionGraph::Impl &graph = run.context.graph;
    EffectStage &stage = run.stage;
    // One scratch buffer per graph is enough here, because a chain's fading stages run one after
    // the other and are not nested.
    float *input = graph.stageInput.data();
    std::copy(run.block, run.block + 2 * run.frames, input);
    runStageFamily(run);
    const std::uint32_t length = stageSwitchFrames(graph.sampleRate);
    for (std::uint64_t j = 0; j < run.frames; ++j) {
        // When the fade ends inside the block, the remaining frames use its final value: 1 gives
        // the stage's output, 0 its input.
        const float value = stage.chainFade.active ? advanceChainFade(stage.chainFade, length) : stage.chainFade.value;
        run.block[2 * j] = input[2 * j] + (run.block[2 * j] - input[2 * j]) * value;
        run.block[2 * j + 1] = input[2 * j + 1] + (run.block[2 * j + 1] - input[2 * j + 1]) * value;
    }
}

// The predecessor's stages that ran ahead of stage `position` fade out there; one that has
// faded out falls idle.
void runDepartingStages(BlockContext &context, StageChain &chain, std::size_t position)
{
    for (EffectStage &stage : chain.departing) {
        if (stage.chainFade.position != position || (!stage.chainFade.active && stage.chainFade.value == 0.0f))
            continue;
        // The remaining fields keep their defaults: a departing stage is neither inspected nor
        // auditioned, adds no latency, and its held flag is not read, so it cannot hold the chain.
        StageRun run{context, chain, stage, chain.output.data(), context.frames};
        runFadingStage(run);
    }
}

// Level matching of the audition capture: the louder of input and output is brought down to
// the quieter one.
void matchAuditionLevel(StageRun &run, double inputEnergy)
{
    SessionGraph::Impl &graph = run.context.graph;
    EffectStage &stage = run.stage;
    // The weight of this block in the running averages grows with its length, so the averaging
    // time does not depend on the block size.
    const double factor = 1.0 - std::exp(-double(run.frames) / (kAuditionEnergySeconds * graph.sampleRate));
    stage.auditionInputEnergy += (inputEnergy - stage.auditionInputEnergy) * factor;
    stage.auditionOutputEnergy += (blockEnergy(run.block, run.frames) - stage.auditionOutputEnergy) * factor;
    const double reference =
        run.auditionMode == kAuditionDryMatched ? stage.auditionInputEnergy : stage.auditionOutputEnergy;
    // With averaged energies of 4 in and 1 out, the dry audition gets sqrt(1 / 4) = 0.5 and the
    // processed one sqrt(1 / 1) = 1. The factor only attenuates; at or below the floor it is 1,
    // which avoids dividing by almost nothing.
    const float target = reference > kAuditionEnergyFloor
        ? float(std::sqrt(std::max(0.0, std::min(stage.auditionInputEnergy, stage.auditionOutputEnergy)) / reference))
        : 1.0f;
    for (std::uint64_t j = 0; j < run.frames; ++j) {
        glide(stage.captureLevel, target, graph.smoothing8ms);
        graph.captureBuffer[2 * j] *= stage.captureLevel;
        graph.captureBuffer[2 * j + 1] *= stage.captureLevel;
    }
}

} // namespace

void resetChainStages(StageChain &chain, std::size_t from)
{
    // A `from` at or past the end resets nothing, as when the last stage is the one that holds.
    for (std::size_t i = from; i < chain.effects.size(); ++i)
        chain.effects[i].reset();
}

void processStageChain(BlockContext &context, StageChain &chain, StageMeterRecord &meter, float gain,
                       const LevelQuartet *knownInput)
{
    SessionGraph::Impl &graph = context.graph;
    const std::uint64_t frames = context.frames;
    float *block = chain.output.data();
    // These two describe this block alone; heldBefore outlasts it and tells the first held block
    // from those that follow.
    chain.hold = false;
    chain.newlyHeld = false;
    if (chain.mute && frames > 0)
        zeroFrames(chain.output, frames);
    // Levels measured by the caller do not reflect the zeroing above, so a muted chain is measured
    // afresh.
    meter.input = knownInput && !chain.mute ? *knownInput : measureLevels(block, frames);
    context.currentMeteredFrames = meter.meteredFrames;

    std::int32_t running = chain.upstreamLatency;
    std::size_t holdingStage = chain.effects.size();
    bool captureTaken = false;
    for (std::size_t i = 0; frames > 0 && i < chain.effects.size(); ++i) {
        EffectStage &stage = chain.effects[i];
        StageRun run{context, chain, stage, block, frames};
        run.effectiveLatency = stage.activeLatency();
        const std::uint64_t id = stage.entry.idHash;
        const bool selected = [&](std::uint64_t wanted) {
            return wanted != 0 && (id == wanted || stage.pairedEntryId == wanted);
        }(graph.auditionEffectId);
        run.auditionMode = selected ? graph.auditionMode : 0;
        captureTaken = captureTaken || run.auditionMode != 0;
        const bool matchesEnergy = levelMatched(run.auditionMode) && stage.entry.kind != EffectKind::Denoise
            && stage.entry.kind != EffectKind::Module;
        // Taken now, because the stage overwrites the block in place; matchAuditionLevel measures
        // the output after the run.
        const double inputEnergy = matchesEnergy ? blockEnergy(block, frames) : 0.0;
        run.inspected = graph.inspectedEffectId != 0
            && (id == graph.inspectedEffectId || stage.pairedEntryId == graph.inspectedEffectId);
        if (run.inspected)
            beginInspection(run);
        // Added before the stage runs, so runningLatency includes the stage itself.
        running += run.effectiveLatency;
        run.runningLatency = running;

        // Departing stages keep their old place: those at position i run ahead of stage i, and
        // those at the chain's end run after the loop.
        if (!chain.departing.empty())
            runDepartingStages(context, chain, i);
        if (stage.chainFade.active)
            runFadingStage(run);
        else
            runStageFamily(run);

        // Counted after the run, so during it the stage sees only the frames before this block.
        // The cap at the latency keeps the count bounded.
        stage.primedFrames = std::min<std::uint64_t>(stage.primedFrames + frames,
                                                      std::uint64_t(std::max(stage.latency(), 0)));
        // A muted chain's stages still run, on silence; clearing again keeps whatever they put out
        // from reaching the next stage.
        if (chain.mute)
            zeroFrames(chain.output, frames);
        if (matchesEnergy)
            matchAuditionLevel(run, inputEnergy);
        if (run.inspected)
            finishInspection(run);
        if (run.held) {
            holdingStage = i;
            break;
        }
    }

    if (frames > 0 && holdingStage == chain.effects.size() && !chain.departing.empty())
        runDepartingStages(context, chain, chain.effects.size());

    if (holdingStage < chain.effects.size()) {
        chain.hold = true;
        chain.newlyHeld = !chain.heldBefore;
        chain.heldBefore = true;
        zeroFrames(chain.output, frames);
        // Resets happen on the first held block only. Later stages lose their tails, so nothing
        // old sounds when the chain resumes; a holding module is reset too, while a holding
        // plug-in stage is not.
        if (chain.newlyHeld) {
            EffectStage &holding = chain.effects[holdingStage];
            if (holding.entry.kind == EffectKind::Module)
                holding.reset();
            resetChainStages(chain, holdingStage + 1);
        }
    } else if (frames > 0) {
        // An empty block runs no stage and tells nothing about the hold, so heldBefore then keeps
        // its value.
        chain.heldBefore = false;
    }

    // Stages may have marked the capture valid during the loop, so a muted chain withdraws it
    // afterwards.
    if (captureTaken && chain.mute) {
        std::fill(graph.captureBuffer.begin(), graph.captureBuffer.end(), 0.0f);
        graph.captureValid = false;
    }

    // A gain of 0 cuts the block at once instead of gliding. currentGain still moves down frame by
    // frame, so a gain raised soon afterwards starts from the value reached.
    if (gain == 0.0f) {
        zeroFrames(chain.output, frames);
        for (std::uint64_t j = 0; j < frames; ++j)
            glide(chain.currentGain, gain, graph.smoothing8ms);
        meter.output = {};
    } else {
        chain.currentGain = applyGlidingGain(block, frames, chain.currentGain, gain, graph.smoothing8ms);
        LevelAccumulator levels;
        // Sanitising comes after the gain and before the meter, so the levels shown are those of
        // the samples handed on.
        for (std::uint64_t j = 0; j < frames; ++j) {
            const float left = sanitizeSample(block[2 * j], kChainOutputLimit);
            const float right = sanitizeSample(block[2 * j + 1], kChainOutputLimit);
            block[2 * j] = left;
            block[2 * j + 1] = right;
            levels.add(left, right);
        }
        meter.output = levels.levels(frames);
    }
    // Held and muted blocks count as well, so the total follows the frames rendered, not the
    // frames heard.
    meter.meteredFrames += frames;
}

} // namespace zolv::session::graph
