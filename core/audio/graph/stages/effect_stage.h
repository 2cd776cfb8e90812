#pragma once

#include "core/audio/denoise/denoise_processor.h"
#include "core/audio/effect_kernels/adaptive_eq_processor.h"
#include "core/audio/effect_kernels/soft_clip_processor.h"
#include "core/audio/effect_kernels/stereo_processor.h"
#include "core/audio/effect_kernels/voice_module/voice_module.h"
#include "core/audio/graph/graph_constants.h"
#include "core/audio/graph/stage_kernels/linear_phase_eq/linear_phase_eq.h"
#include "core/audio/smart_voice/stages/resonance_suppressor.h"
#include "core/audio/spectral/voice_processors/voice_changer.h"
#include "core/audio/spectral/voice_processors/voice_transform.h"
#include "core/audio/voice/voice_channel_strip.h"
#include "core/session/effects/effect_node_spec.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::session::graph {

// A fade between a kernel's processed and dry path when its instance or bypass switches. The
// three bytes are where the fade comes from, where it goes and where it goes next (0 or 1).
struct SwitchFade {
    bool inUse = false; // set at build for the stages that carry this fade
    bool active = false;
    bool pending = false;
    std::uint8_t from = 0;
    std::uint8_t to = 0;
    std::uint8_t next = 0;
    std::uint32_t step = 0;
    std::uint32_t countdown = 0; // frames before a voice changer switch starts
    float value = 0.0f;
};

// The crossfade from a voice changer's old settings to new ones: the old instance keeps running
// as previousVoiceChanger until the new one has warmed up (the crossfade length plus its latency)
// and faded in. A crossfade that a newer one interrupted finishes underneath as the overlap
// (overlapVoiceChanger fading into previousVoiceChanger).
struct ChangerTransition {
    bool active = false;
    bool crossfadeArmed = false; // the output fades to the new instance once it has warmed up
    bool warmedUp = false;
    std::uint64_t warmupCounter = 0;
    std::uint64_t fadeCounter = 0;
    bool overlapActive = false;
    std::uint64_t overlapCounter = 0;
    VoiceChangerSettings fromSettings; // what previousVoiceChanger plays
};

// Where a voice changer's settings crossfade stands, for the sends that hold their delays through
// it: they keep the delays of the old instance's latency while it plays alone and move to their
// new delays in step with the fade to the new instance.
struct ChangerHold {
    bool holding = false;              // the old instance still plays alone
    std::uint32_t framesToFade = 0;    // frames before the fade to the new instance starts
    std::uint32_t overlapPosition = 0; // frames played of an interrupted crossfade underneath
    std::uint32_t fadePosition = 0;    // frames played of the fade to the new instance
};

// A stage that joins a running chain without a running predecessor (inserted, or switched on
// with a fresh kernel) or leaves it (removed, or replaced by a fresh one): its effect crossfades
// against its undelayed input along the smoother step, rising from 0 once its dry path holds its
// latency, or falling to 0 in the successor graph's chain, which keeps it for that long.
struct ChainFade {
    bool active = false;
    float from = 1.0f;
    float to = 1.0f;
    float value = 1.0f;
    std::uint32_t countdown = 0; // frames before a join starts to rise
    std::uint32_t step = 0;
    std::size_t position = 0; // a leaving stage runs ahead of the chain's stage of this index
    bool leaving = false;     // handover: moves into the successor chain's departing stages
};

// The denoise warm-up: a denoiser that becomes active waits out its latency before fading in.
struct DenoiseSettle {
    bool waiting = false;
    std::int32_t countdown = 0;
    float fade = 1.0f;
};

// One effect of a chain, built by the stage factory: a copy of its entry, the kernel its kind
// needs (owned) or the shared plug-in or module instance, and the running state of the block
// path (fades, wet amount, dry delay line, warm-up counters). An adjacent voice transformation and
// pitch correction pair share one stage; the second entry is then the stage's pair.
//
// Threads: built on the control side; the block path, the stage operations and reset then run
// on the thread that owns the graph, without allocation.
struct EffectStage {
    EffectStage() = default;
    EffectStage(EffectStage &&) noexcept = default;
    EffectStage &operator=(EffectStage &&) noexcept = default;
    EffectStage(const EffectStage &) = delete;
    EffectStage &operator=(const EffectStage &) = delete;

    EffectNodeSpec entry;
    int sampleRate = 0;

    // Kernels, at most one family per stage; declared in the reverse of their destruction order.
    // The voice strip runs on its own normalised copy of the entry's voice block.
    std::unique_ptr<zolv::audio::VoiceChannelStrip> voiceStrip;
    VoiceChainSettings stripSettings;
    zolv::audio::VoiceModuleHandle voiceModule;
    std::unique_ptr<zolv::audio::StereoProcessor> stereo;
    std::unique_ptr<zolv::audio::SoftClipProcessor> softClip;
    std::unique_ptr<zolv::audio::AdaptiveEqProcessor> adaptiveEq;
    // A new graph's equaliser of the same length continues from the running one's history
    // (LinearPhaseEq::takeOver) instead of being swapped.
    std::unique_ptr<zolv::audio::LinearPhaseEq> linearPhaseEq;
    std::unique_ptr<zolv::audio::VoiceTransform> transform;
    std::unique_ptr<zolv::audio::VoiceChanger> voiceChanger;
    std::unique_ptr<zolv::audio::VoiceChanger> previousVoiceChanger;
    std::unique_ptr<zolv::audio::VoiceChanger> overlapVoiceChanger;
    std::unique_ptr<zolv::audio::DenoiseProcessor> denoiser;
    zolv::audio::VoiceModuleHandle denoiseGate; // an expander after the denoiser
    std::unique_ptr<zolv::audio::ResonanceSuppressor> resonance;

    // Voice changer: the settings crossfade and the latency at build time.
    ChangerTransition changerTransition;
    VoiceChangerSettings changerSettings; // the settings the running changer carries
    std::uint32_t crossfadeFrames = 1;    // sampleRate / 125, at least 1
    std::uint32_t voiceChangerLatency = 0;
    bool changerParked = false; // a bypassed changer that has been reset and stays unprocessed

    // Kinds 13, 14 and 15: index of the keying channel (the channel count when none has that
    // identifier); kNoSidechainChannel for every other stage.
    std::uint64_t sidechainChannel = kNoSidechainChannel;

    // Plug-in and module stages: input copy and delayed dry (both kinds), module output (modules),
    // the aligned sidechain input and its alignment delay line.
    std::vector<float> inputCopy;
    std::vector<float> delayedDry;
    std::vector<float> moduleOutput;
    std::vector<float> sidechainInput;
    std::vector<float> sidechainDelay;
    std::uint64_t sidechainDelayPosition = 0;

    // Plug-in stages.
    std::uint64_t pluginGeneration = 0;   // the stream generation last seen
    std::uint64_t pluginWarmupFrames = 0; // frames still to process before the output counts
    bool pluginAdopted = false;           // a handover gave the stage its predecessor's plug-in state

    // Module stages.
    std::uint64_t modulePosition = 0;    // frames the module has processed
    bool moduleCompensation = false;     // the dry path is delayed by the module's latency
    bool moduleEventsSent = false;       // the initial parameter events were delivered
    bool moduleAdopted = false;          // the stage took over its predecessor's module state
    bool moduleTimingChanged = false;    // the module's latency, tail or infinite tail moved
    bool moduleFailed = false;           // the last call did not deliver
    bool moduleSkip = false;             // a fully bypassed zero-latency module sleeps

    // The second entry of a merged transformation and pitch correction stage.
    std::uint64_t pairedEntryId = 0;
    bool pairedBypassed = false;

    float currentGain = 1.0f; // plain gain stages glide toward entry.gain
    float wetLevel = 1.0f;
    float wetTarget = 1.0f;
    float restartFade = 1.0f;
    bool restartPending = false;
    bool forceSilent = false;

    // Audition level matching: the captured signal's gain and the two running energies.
    float captureLevel = 1.0f;
    double auditionInputEnergy = 0.0;
    double auditionOutputEnergy = 0.0;

    // The dry path delayed by the stage latency, for bypass crossfades.
    std::vector<float> dryDelay;
    std::uint64_t dryDelayPosition = 0;
    std::uint64_t primedFrames = 0; // frames of dryDelay holding input since the reset

    bool stageSkip = false; // a fully bypassed zero-latency kernel sleeps
    DenoiseSettle denoiseSettle;
    SwitchFade kernelSwitch;  // transformation and pitch correction stages
    SwitchFade changerSwitch; // voice changer stages
    ChainFade chainFade;

    // Not bypassed, or bypassed while its pair is present and not bypassed.
    bool pairActive() const { return pairedEntryId != 0 && !pairedBypassed; }
    bool audible() const { return !entry.bypassed || pairActive(); }
    bool hasSidechain() const { return entry.sidechainKey != 0; }
    bool isDeesser() const { return voiceModule && voiceModule->type() == zolv::audio::VoiceModuleDeesser; }
    // Whether the stage owns a kernel that processes frames (the voice strip runs on its own).
    bool hasKernel() const;
    // A voice strip whose denoising runs (and delays its path).
    bool stripDenoises() const;

    // The latency the stage adds while active, in frames.
    std::int32_t latency() const;
    // What the stage adds to its path in its current bypass state: 0 for a bypassed plug-in, and
    // for a bypassed denoise, module or voice changer stage whose pair is absent or bypassed;
    // kernels of other kinds keep their latency through the dry delay line.
    std::int32_t activeLatency() const;
    std::int32_t tailFrames() const;

    // Back to the resting state: fades re-armed, counters and delay lines cleared, kernels reset
    // (a voice strip re-initialised from its settings), module processor reset and plug-in
    // history invalidated; fully bypassed stages start idle.
    void reset();
    // Resets the voice strip from its settings and starts it at them, without glides.
    void configureVoiceStrip();

    // One frame in place through the first kernel the stage owns; only the resonance suppressor
    // listens to the sidechain pair. A stage without kernels leaves the frame as it is.
    void processFrame(float &left, float &right, float sidechainLeft, float sidechainRight);
    // One frame of the voice changer, crossfading from the previous instance during a transition.
    void processVoiceChangerFrame(float &left, float &right);

    // Whether a new graph's stage may take over this stage's running state (gain stages, module
    // stages on the same healthy instance with the same events, voice changers at rest).
    bool sameState(const EffectStage &other) const;

    // A voice changer whose output crossfades from its previous instance to its current one.
    bool changerCrossfading() const
    {
        return changerTransition.active && changerTransition.crossfadeArmed && previousVoiceChanger && voiceChanger;
    }
    // The settings a voice changer's output stands at: those of the previous instance while it
    // still plays alone, else the current ones.
    const VoiceChangerSettings &changerSettingsHeard() const;
    // Meaningful while changerCrossfading().
    ChangerHold changerHold() const;
};

} // namespace zolv::session::graph
