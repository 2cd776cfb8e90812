#pragma once

#include "core/session/settings/adaptive_eq_settings.h"
#include "core/session/settings/denoise_settings.h"
#include "core/session/effects/effect_kind.h"
#include "core/session/modules/parameter_event.h"
#include "core/session/settings/resonance_settings.h"
#include "core/session/settings/soft_clip_settings.h"
#include "core/session/settings/stereo_settings.h"
#include "core/session/settings/voice_chain_settings.h"
#include "core/session/settings/voice_changer_settings.h"
#include "core/session/settings/voice_transform_settings.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zolv::session {

struct NativeModuleInstance;
class PreparedPluginWorker;

// One effect prepared for the audio graph: the fixed-layout record from which the graph builds
// the effect's processor. A plain value with declared defaults. Copying shares the two
// references (the referenced objects gain an owner) and copies the module events one by one;
// the destructor, like destroyEffectNodeSpec, releases the events, then the module, then the
// plug-in (members are destroyed in reverse order of declaration).
//
// The graph engine's code knows some members by other names: idHash is the effect's `id`,
// sidechainKey its `sidechainChannelId`, pluginReference its `plugin`, moduleReference its
// `module`, moduleEvents its `parameterEvents`; the first eight bytes of voiceChain (the stage
// switches up to `denoise`) are its `voiceSections` and `voiceDenoise`, and the denoise block's
// mode, strength and residualAttenuationDb are its `denoiseMode`, `denoiseStrength` and
// `denoiseResidualDb`. The parameter block runs from voiceChain.gain up to linearPhase.
//
// The chain validation fills idHash, kind (voice 0 and gain 1), bypassed, gain and sidechainKey;
// the effect parameter validation fills kind and the settings of the effect's type; graph
// building attaches the references and events.
struct EffectNodeSpec {
    std::uint64_t idHash = 0; // fnv1a64 of the effect's id
    EffectKind kind = EffectKind::Voice;
    bool bypassed = false;    // the entry is not enabled
    float gain = 1.0f;        // linear; the parameter of the gain kind
    // Expander, equalizer, compressor, de-esser and reverb kinds, the gate of the denoise kind,
    // and the whole chain of the voice kind.
    VoiceChainSettings voiceChain;
    // The two common scale values every kind carries (checked 0 to 2 and 0.05 to 2).
    float reverbModDepthMs = 0.0f;
    float reverbModRateHz = 0.3f;
    bool compressorAutoMakeup = false;
    bool deessRelative = true;
    StereoSettings stereo;
    SoftClipSettings softClip;
    AdaptiveEqSettings adaptiveEq;
    bool linearPhase = false; // equalizer kind only
    VoiceTransformSettings transform;
    PitchCorrectionSettings pitch;
    VoiceChangerSettings voiceChanger;
    DenoiseSettings denoise;
    bool gateEnabled = false; // the denoise kind runs its gate (values in voiceChain)
    ResonanceSettings resonance;
    std::uint64_t sidechainKey = 0; // fnv1a64 of the keying channel's id, 0 for none
    std::shared_ptr<PreparedPluginWorker> pluginReference;
    // The session effect this entry copies (sound-effect slot copies), 0 otherwise.
    std::uint64_t sourceEffectId = 0;
    std::int32_t latencyFrames = 0; // declared latency of a hosted plug-in
    std::int32_t tailFrames = 0;    // declared tail of a hosted plug-in
    std::shared_ptr<NativeModuleInstance> moduleReference;
    std::vector<ParameterEvent> moduleEvents;
};

// Ends a record's life for callers that keep records in their own storage: frees the storage of
// moduleEvents, then releases moduleReference, then pluginReference. Each release drops one
// owner; the last owner destroys the referenced object. Calling it again, or letting the
// destructor run afterwards, releases nothing more.
void destroyEffectNodeSpec(EffectNodeSpec &spec);

// Puts `spec` into its default state, whatever it held: no identity, the voice kind, not bypassed,
// unity level and every kind's parameter block at the values its stage starts from (the voice
// block equals the first voice strip of a default MixSettings). What the record referenced is
// released as destroyEffectNodeSpec would; nothing is allocated. Callers then set at least the id
// and the kind. Returns `spec`.
EffectNodeSpec &initProcessingParameters(EffectNodeSpec &spec);

} // namespace zolv::session
