#pragma once

#include "core/session/effects/effect_node_spec.h"

#include <cstdint>
#include <vector>

namespace zolv::session {

// A flat, numeric description of one audio graph. Every object and effect is named by a
// 64-bit identifier (fnv1a64 of the document's identifier text); all identifiers of one
// description share one name space, 0 names nothing and a zero reference means "none".
// The vectors own their elements: copying copies every effect chain (sharing the effects'
// references), destroying releases outputs, mixes, sends, channels and sources in that order.
//
// The document's own code knows some members by other names: outputs are its `bindings`,
// loudnessMetering its `measureLoudness`, monitorSourceId its `microphoneSourceId`, a source's
// live flag its `microphone`, a send's disabled flag its `muted`, a mix's lspDynamics its
// `limiterModule` and duckSidechainHPHz its `duckSidechainHighPassHz`.

struct GraphSource {
    std::uint64_t id = 0;
    bool live = false; // counts as live for the activity mask (the document's microphone flag)
};

struct GraphChannel {
    std::uint64_t id = 0;
    std::vector<std::uint64_t> sourceIds; // summed into the channel, each at most once
    float gain = 1.0f;                    // linear, 0 to 8
    bool muted = false;
    std::vector<EffectNodeSpec> effects;
    std::uint64_t mirroredChannelId = 0; // another channel this one copies (sound-effect slots)
    bool monitorVariant = false;         // derived low-latency monitor variant, never split again
};

struct GraphSend {
    std::uint64_t id = 0;
    std::uint64_t channelId = 0;
    std::uint64_t mixId = 0;
    float gain = 1.0f; // linear, 0 to 8
    bool disabled = false; // muted or not enabled
    std::vector<EffectNodeSpec> effects;
    bool duckTarget = false; // the mix's duck processor lowers this send
    std::uint64_t mirroredSendId = 0; // another send of the same mix this one copies
};

struct GraphMix {
    std::uint64_t id = 0;
    float gain = 1.0f; // linear, 0 to 8
    bool muted = false;
    std::vector<EffectNodeSpec> effects;
    float limiterCeilingDb = -0.4455279f; // 20 log10 0.95
    float limiterReleaseMs = 80.0f;
    bool limiterEnabled = true;
    bool limiterTruePeak = false;
    float limiterLookaheadMs = 2.0f;
    // The duck settings block, handed whole (with lspDynamics) to the mix's duck processor.
    bool duckEnabled = false;
    bool duckOnlyVoice = false;
    float duckThresholdDb = -32.041199f;   // 20 log10 0.025
    float duckAttenuationDb = -10.457575f; // 20 log10 0.3
    float duckAttackMs = 15.0f;
    float duckHoldMs = 200.0f;
    float duckReleaseMs = 350.0f;
    float duckHysteresisDb = 3.0f;
    float duckSidechainHPHz = 0.0f;
    std::uint32_t duckDetector = 0; // 0 peak, 1 RMS
    std::uint32_t duckMode = 0;
    std::uint64_t duckTriggerChannelId = 0; // required when the duck is enabled
    // Output protection runs on the "oss.limiter" module; also the duck's block-mode flag.
    bool lspDynamics = false;
};

// One binding of a mix to a device channel pair.
struct GraphOutput {
    std::uint64_t id = 0;
    std::uint64_t mixId = 0;
    std::uint64_t endpointKey = 0; // identifies the output endpoint, non-zero
    std::uint32_t channelOffset = 0; // first device channel, 0 to 127
};

struct GraphSpec {
    std::vector<GraphSource> sources;
    std::vector<GraphChannel> channels;
    std::vector<GraphSend> sends;
    std::vector<GraphMix> mixes;
    std::vector<GraphOutput> outputs;
    bool loudnessMetering = true; // each mix gets a loudness meter at the module rates
    std::uint64_t monitorMixId = 0;    // the headphone monitor mix, 0 for none
    std::uint64_t monitorSourceId = 0; // gets the low-latency monitor variant, 0 for none
};

// Moves every list of source into target (freeing target's old lists with their effect chains)
// and copies the three scalar members; source is left with empty lists. Self-assignment
// changes nothing.
void moveAssignGraphSpec(GraphSpec &target, GraphSpec &source);

} // namespace zolv::session
