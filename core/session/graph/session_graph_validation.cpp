/*
 * Checks whether a graph description can be built, walking it once and returning the first fault
 * as an error code. Limits come first, then sources, channels, mixes, sends and outputs, so that
 * later checks can index tables by what earlier ones have confirmed. Channels, mixes and sends
 * share one path that registers their identifier and then checks each effect of their chain. The
 * identifier set, the attached workers and modules and the per-mix tables live in one object that
 * fills up during the walk, so it serves a single run.
 */
#include "core/session/graph/session_graph.h"

#include "core/session/common/float_range.h"
#include "core/session/graph/graph_limits.h"
#include "core/session/modules/module_checks.h"
#include "core/session/modules/native_module_instance.h"
#include "core/session/modules/prepared_plugin_worker.h"
#include "core/session/settings/voice_chain_members.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <type_traits>

namespace zolv::session {

namespace {

// Applies to the denoise switch inside the voice chain; the separate Denoise kind accepts every
// module rate.
constexpr std::uint32_t kDenoiseSampleRate = 48000;

bool allFinite(std::initializer_list<float> values)
{
    for (float value : values) {
        if (!std::isfinite(value))
            return false;
    }
    return true;
}

template <std::size_t Count>
bool allFinite(const std::array<float, Count> &values)
{
    for (float value : values) {
        if (!std::isfinite(value))
            return false;
    }
    return true;
}

// Every float of the voice chain, walked through the one list of its members.
bool voiceChainFinite(const VoiceChainSettings &chain)
{
    bool finite = true;
    // The visitor is instantiated for each member type: floats and equalizer band arrays are
    // tested, members of other types pass untested. The walk does not stop early, so finite keeps
    // the first failure through the rest.
    forEachVoiceChainMember([&](const char *, auto member, const VoiceMemberLimits &) {
        const auto &field = chain.*member;
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, float>)
            finite = finite && std::isfinite(field);
        else if constexpr (std::is_same_v<Field, std::array<float, kEqualizerBandCount>>)
            finite = finite && allFinite(field);
    });
    return finite;
}

// The numeric settings of the built-in kinds: the voice chain after its stage switches, the two
// scale values and the stereo, soft-clip and adaptive EQ blocks.
bool parameterBlockFinite(const EffectNodeSpec &spec)
{
    // Runs for every kind, so a NaN in the soft-clip block also refuses an equalizer entry. The
    // range checks of the stereo, soft-clip and adaptive EQ blocks, in contrast, apply only to
    // their own kind.
    return voiceChainFinite(spec.voiceChain)
        && allFinite({spec.reverbModDepthMs, spec.reverbModRateHz, spec.stereo.width, spec.stereo.outputDb,
                      spec.softClip.driveDb, spec.softClip.ceilingDb, spec.softClip.knee, spec.softClip.wet,
                      spec.softClip.outputDb, spec.adaptiveEq.strength, spec.adaptiveEq.learnSeconds})
        && allFinite(spec.adaptiveEq.targetDb);
}

// The rate must match exactly, while the prepared block size may be larger than needed: a module
// prepared for 512 frames serves a capacity of 256 but not one of 1024.
bool isValidModuleInstance(const NativeModuleInstance &module, std::uint32_t sampleRate, std::uint64_t blockCapacity)
{
    // A module prepared for one channel is a valid module but cannot run in the stereo graph.
    return isValidModuleFormat(module.format) && module.format.sampleRate == sampleRate
        && module.format.channels == kModuleMaximumChannels && module.format.maxBlockFrames >= blockCapacity
        && isUsableModuleTiming(module.timing);
}

// Fixed-capacity set of non-zero 64-bit identifiers, open addressing, held on the validator's
// stack so that validation allocates nothing.
class IdentifierTable {
public:
    // False when the identifier is already present.
    bool insert(std::uint64_t id)
    {
        // The mask keeps the low 13 bits, which equals a remainder by 8192 only because kSlots is
        // a power of two.
        std::size_t slot = mix(id) & (kSlots - 1);
        // 0 marks a free slot, so callers must keep it out; registerId does. The search ends
        // because the table can never fill: the limits allow 3445 identifiers for 8192 slots.
        while (m_slots[slot] != 0) {
            if (m_slots[slot] == id)
                return false;
            // Steps to the next slot and wraps from 8191 to 0.
            slot = (slot + 1) & (kSlots - 1);
        }
        m_slots[slot] = id;
        return true;
    }

private:
    // Power of two, at least twice the most identifiers one description can hold.
    static constexpr std::size_t kSlots = 8192;
    // The limits give 64 + 32 + 160 + 5 + 32 objects and 3152 effects, 3445 in all, and twice that
    // is 6890. Raising a limit far enough stops the build here instead of crowding the table.
    static_assert(kSlots >= 2 * kGraphMaximumIdentifiers);

    // Folds the high bits into the low ones that choose the slot. Masking the raw value would send
    // 1 and 8193 both to slot 1. The product wraps modulo 2^64, which is well defined for unsigned
    // values.
    static std::uint64_t mix(std::uint64_t value)
    {
        value ^= value >> 33;
        value *= 0xff51afd7ed558ccdULL;
        value ^= value >> 33;
        return value;
    }

    std::array<std::uint64_t, kSlots> m_slots{};
};

// Objects attached to effect entries; one may serve one entry of a description only.
class AttachmentList {
public:
    // False when the object was attached to an earlier entry.
    bool insert(const void *object)
    {
        // Compares addresses, so two entries clash only when they hold the very same object.
        for (std::size_t i = 0; i < m_count; ++i) {
            if (m_objects[i] == object)
                return false;
        }
        // Needs no bounds test: an effect entry adds at most one object to a list, and the list
        // has room for the 3152 effects that the limits allow.
        m_objects[m_count++] = object;
        return true;
    }

private:
    std::array<const void *, kGraphMaximumEffects> m_objects{};
    std::size_t m_count = 0;
};

// Holds the description by reference, so it must outlive the run. The tables are never cleared; a
// second run on the same object would report its own identifiers as duplicates.
class GraphValidation {
public:
    GraphValidation(const GraphSpec &description, std::uint32_t sampleRate, std::uint64_t blockCapacity)
        : m_description(description), m_sampleRate(sampleRate), m_blockCapacity(blockCapacity)
    {
    }

    // The order of the steps decides which code is reported when a description has several faults.
    Error run()
    {
        if (m_sampleRate < kGraphMinimumSampleRate || m_sampleRate > kGraphMaximumSampleRate)
            return Error::unsupportedSampleRate;
        if (m_blockCapacity < 1 || m_blockCapacity > kGraphMaximumBlockFrames)
            return Error::invalidBlockCapacity;
        // Must come before any element is visited: the identifier table and the per-mix arrays are
        // sized for these limits and are indexed without further bounds tests.
        if (m_description.sources.size() > kGraphMaximumSources
            || m_description.channels.size() > kGraphMaximumChannels
            || m_description.mixes.size() > kGraphMaximumMixes || m_description.sends.size() > kGraphMaximumSends
            || m_description.outputs.size() > kGraphMaximumOutputs) {
            return Error::capacityExceeded;
        }
        for (const GraphSource &source : m_description.sources) {
            if (Error error = registerId(source.id); error != Error::ok)
                return error;
        }
        for (const GraphChannel &channel : m_description.channels) {
            if (Error error = checkChannel(channel); error != Error::ok)
                return error;
        }
        for (const GraphMix &mix : m_description.mixes) {
            if (Error error = checkMix(mix); error != Error::ok)
                return error;
        }
        // Sends come after channels and mixes because checkSend relies on the source lists of the
        // channels having been resolved already.
        for (const GraphSend &send : m_description.sends) {
            if (Error error = checkSend(send); error != Error::ok)
                return error;
        }
        for (std::size_t i = 0; i < m_description.outputs.size(); ++i) {
            if (Error error = checkOutput(i); error != Error::ok)
                return error;
        }
        return Error::ok;
    }

private:
    // Objects and effects go through the same table, so an effect whose idHash equals the
    // identifier of a channel is a duplicate too. Zero is caught first because the table uses it
    // for free slots.
    Error registerId(std::uint64_t id)
    {
        if (id == 0)
            return Error::zeroObjectId;
        return m_identifiers.insert(id) ? Error::ok : Error::duplicateObjectId;
    }

    // Searches the description itself, not the registered identifiers, so a channel can refer to
    // one listed after it. An identifier that belongs to another type of object is not found and
    // gives -1.
    template <typename Object>
    static int indexOfId(const std::vector<Object> &objects, std::uint64_t id)
    {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i].id == id)
                return static_cast<int>(i);
        }
        return -1;
    }

    int channelIndex(std::uint64_t id) const { return indexOfId(m_description.channels, id); }
    int mixIndex(std::uint64_t id) const { return indexOfId(m_description.mixes, id); }
    int sourceIndex(std::uint64_t id) const { return indexOfId(m_description.sources, id); }

    // Every channel, mix and send first registers its identifier, then checks its chain.
    Error registerWithChain(std::uint64_t id, const std::vector<EffectNodeSpec> &effects)
    {
        if (Error error = registerId(id); error != Error::ok)
            return error;
        return checkChain(effects);
    }

    static bool isGain(float gain) { return isFiniteWithin(gain, 0.0f, kGraphMaximumGain); }

    Error checkChannel(const GraphChannel &channel)
    {
        if (Error error = registerWithChain(channel.id, channel.effects); error != Error::ok)
            return error;
        if (!isGain(channel.gain) || channel.sourceIds.size() > kGraphMaximumChannelSources)
            return Error::invalidParameter;
        // The mirrored channel must exist, be a different element and not be a mirror itself.
        // Mirroring is thus one level deep: with B copying A, a channel C may copy A but not B,
        // and no cycle can form.
        if (channel.mirroredChannelId != 0) {
            const int mirrored = channelIndex(channel.mirroredChannelId);
            if (mirrored < 0 || &m_description.channels[mirrored] == &channel
                || m_description.channels[mirrored].mirroredChannelId != 0) {
                return Error::missingReference;
            }
        }
        // Every listed source must exist before repeats are looked for.
        for (std::uint64_t sourceId : channel.sourceIds) {
            if (sourceIndex(sourceId) < 0)
                return Error::missingReference;
        }
        for (std::size_t i = 0; i < channel.sourceIds.size(); ++i) {
            // Looks back over the earlier entries only; with at most 64 sources that is 2016
            // comparisons at worst.
            for (std::size_t earlier = 0; earlier < i; ++earlier) {
                if (channel.sourceIds[earlier] == channel.sourceIds[i])
                    return Error::sourceCountedTwice;
            }
        }
        return Error::ok;
    }

    Error checkMix(const GraphMix &mix)
    {
        if (Error error = registerWithChain(mix.id, mix.effects); error != Error::ok)
            return error;
        // These ranges hold even while the limiter is switched off, and the duck ranges below
        // likewise while the duck is disabled.
        if (!isGain(mix.gain) || !isFiniteWithin(mix.limiterCeilingDb, -12.0f, -0.1f)
            || !isFiniteWithin(mix.limiterReleaseMs, 10.0f, 1000.0f)
            || !isFiniteWithin(mix.limiterLookaheadMs, 1.0f, 5.0f)) {
            return Error::invalidParameter;
        }
        // Voice-only ducking listens to the denoiser's voice probability.
        if (mix.duckEnabled && mix.duckOnlyVoice && !isModuleSampleRate(m_sampleRate))
            return Error::unsupportedSampleRate;
        if (!isFiniteWithin(mix.duckThresholdDb, -60.0f, 0.0f) || !isFiniteWithin(mix.duckAttenuationDb, -30.0f, 0.0f)
            || !isFiniteWithin(mix.duckAttackMs, 1.0f, 200.0f) || !isFiniteWithin(mix.duckHoldMs, 0.0f, 2000.0f)
            || !isFiniteWithin(mix.duckReleaseMs, 20.0f, 3000.0f) || !isFiniteWithin(mix.duckHysteresisDb, 0.0f, 12.0f)
            || !isFiniteWithin(mix.duckSidechainHPHz, 0.0f, 1000.0f) || mix.duckDetector > 1 || mix.duckMode > 1) {
            return Error::invalidParameter;
        }
        // A trigger that is named must exist even when the duck is off; an absent one (0) is a
        // fault only when the duck is on.
        if (mix.duckTriggerChannelId != 0 ? channelIndex(mix.duckTriggerChannelId) < 0 : mix.duckEnabled)
            return Error::missingReference;
        return Error::ok;
    }

    Error checkSend(const GraphSend &send)
    {
        if (Error error = registerWithChain(send.id, send.effects); error != Error::ok)
            return error;
        if (!isGain(send.gain))
            return Error::invalidParameter;
        if (send.mirroredSendId != 0 && !isValidSendMirror(send))
            return Error::missingReference;
        const int mix = mixIndex(send.mixId);
        const int channel = channelIndex(send.channelId);
        if (mix < 0 || channel < 0)
            return Error::missingReference;
        const GraphMix &target = m_description.mixes[mix];
        // The trigger channel may still send to this mix as long as that send is not a duck
        // target, or the duck is disabled.
        if (target.duckEnabled && send.duckTarget && send.channelId == target.duckTriggerChannelId)
            return Error::duckTriggerTarget;
        // The disabled flag is not consulted, so a disabled send occupies its channel and mix pair
        // like any other.
        if (m_channelSent[mix][channel])
            return Error::duplicateSend;
        m_channelSent[mix][channel] = true;
        // A source reaches each mix through one send at most, whatever channel carries it.
        for (std::uint64_t sourceId : m_description.channels[channel].sourceIds) {
            // Cannot be -1 here, since checkChannel has already refused channels with unknown
            // sources; the result is used as an index directly.
            const int source = sourceIndex(sourceId);
            // With channel A holding sources 1 and 2 and channel B holding 2 and 3, sending both
            // to one mix fails at source 2 of the second send; sending them to different mixes
            // passes.
            if (m_sourceCounted[mix][source])
                return Error::sourceCountedTwice;
            m_sourceCounted[mix][source] = true;
        }
        return Error::ok;
    }

    bool isValidSendMirror(const GraphSend &send) const
    {
        // The copied send must be another element of the list, feed the same mix and not be a
        // mirror itself, the same one-level rule as for channels. It may stand later in the list.
        for (const GraphSend &other : m_description.sends) {
            if (&other != &send && other.id == send.mirroredSendId)
                return other.mirroredSendId == 0 && other.mixId == send.mixId;
        }
        return false;
    }

    Error checkOutput(std::size_t index)
    {
        const GraphOutput &output = m_description.outputs[index];
        if (Error error = registerId(output.id); error != Error::ok)
            return error;
        if (output.endpointKey == 0 || mixIndex(output.mixId) < 0)
            return Error::missingReference;
        if (output.channelOffset > kGraphMaximumChannelOffset)
            return Error::invalidParameter;
        // Only equality in both fields clashes: one endpoint can serve several outputs at
        // different offsets, and different endpoints can use the same offset.
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            const GraphOutput &other = m_description.outputs[earlier];
            if (other.endpointKey == output.endpointKey && other.channelOffset == output.channelOffset)
                return Error::outputPairBound;
        }
        return Error::ok;
    }

    Error checkChain(const std::vector<EffectNodeSpec> &effects)
    {
        // Tested before any effect is registered, which keeps the identifier table and the
        // attachment lists within their capacity.
        if (effects.size() > kGraphMaximumChainEffects)
            return Error::capacityExceeded;
        // -1 means that the chain has no such effect so far.
        int transformPosition = -1;
        int pitchPosition = -1;
        for (std::size_t i = 0; i < effects.size(); ++i) {
            if (Error error = checkEntry(effects[i]); error != Error::ok)
                return error;
            const EffectKind kind = effects[i].kind;
            if (kind == EffectKind::Transform || kind == EffectKind::Pitch) {
                // Picks the position to fill by kind, so a second effect of the same kind finds it
                // taken and is refused.
                int &position = kind == EffectKind::Transform ? transformPosition : pitchPosition;
                if (position >= 0)
                    return Error::voiceTransformOrder;
                if (!VoiceTransformSettings::isValid(effects[i].transform, effects[i].pitch))
                    return Error::invalidParameter;
                position = static_cast<int>(i);
            }
        }
        // Either order is accepted: positions 2 and 3 pass, 2 and 4 fail. A chain with only one of
        // the two has nothing to compare.
        if (transformPosition >= 0 && pitchPosition >= 0 && std::abs(transformPosition - pitchPosition) != 1)
            return Error::voiceTransformOrder;
        return Error::ok;
    }

    Error checkEntry(const EffectNodeSpec &spec)
    {
        if (Error error = registerId(spec.idHash); error != Error::ok)
            return error;
        const EffectKind kind = spec.kind;
        // This and the sidechain test below compare enumerator values, so they depend on the order
        // in which EffectKind declares its kinds.
        if (kind > EffectKind::VoiceChanger)
            return Error::effectNotImplemented;
        if (spec.sidechainKey != 0) {
            if (kind < EffectKind::Resonance || kind > EffectKind::Module)
                return Error::invalidParameter;
            // A sidechain names a channel of this description, which need not have been checked
            // yet.
            if (channelIndex(spec.sidechainKey) < 0)
                return Error::missingReference;
        }
        if (Error error = checkAttachments(spec, kind); error != Error::ok)
            return error;
        if (!isGain(spec.gain) || !parameterBlockFinite(spec))
            return Error::invalidParameter;
        if (Error error = checkKindSettings(spec, kind); error != Error::ok)
            return error;
        // Checked for every kind, so entries that use no reverb must also carry values in range.
        if (!isFiniteWithin(spec.reverbModDepthMs, 0.0f, 2.0f) || !isFiniteWithin(spec.reverbModRateHz, 0.05f, 2.0f))
            return Error::invalidParameter;
        if ((kind == EffectKind::Stereo && !isValidStereoSettings(spec.stereo))
            || (kind == EffectKind::SoftClip && !isValidSoftClipSettings(spec.softClip))
            || (kind == EffectKind::AdaptiveEq && !isValidAdaptiveEqSettings(spec.adaptiveEq))) {
            return Error::invalidParameter;
        }
        if (spec.linearPhase && !isValidLinearPhase(spec, kind))
            return Error::invalidParameter;
        return Error::ok;
    }

    // The plug-in worker of a hosted plug-in, the module and events of a module-backed effect.
    Error checkAttachments(const EffectNodeSpec &spec, EffectKind kind)
    {
        if (kind == EffectKind::Vst3) {
            // The cast lets one comparison cover both ends: a latency of -1 becomes 4294967295 and
            // exceeds the limit.
            if (static_cast<std::uint32_t>(spec.latencyFrames) > kGraphMaximumPluginLatencyFrames || spec.tailFrames < 0)
                return Error::invalidParameter;
            // An entry without a worker passes with only its latency and tail checked. A worker
            // that is present must run at the same rate, take at least the block capacity, and
            // agree with the entry on sidechain use and latency.
            if (const PreparedPluginWorker *plugin = spec.pluginReference.get()) {
                if (plugin->sampleRate() != m_sampleRate || plugin->quantum() < m_blockCapacity
                    || plugin->hasSidechain() != (spec.sidechainKey != 0)
                    || plugin->latencyFrames() != static_cast<std::uint32_t>(spec.latencyFrames)) {
                    return Error::pluginWorkerMismatch;
                }
                if (!m_plugins.insert(plugin))
                    return Error::pluginWorkerShared;
            }
        } else if (spec.pluginReference) {
            // A worker on an entry of another kind is refused rather than ignored; modules and
            // events get the same treatment below.
            return Error::pluginWorkerMismatch;
        }
        if (kind == EffectKind::Module) {
            if (spec.moduleEvents.size() > kGraphMaximumParameterEvents)
                return Error::moduleMismatch;
            for (const ParameterEvent &event : spec.moduleEvents) {
                // Events stored in a description must all apply at the first frame of a block, so
                // any other offset is refused.
                if (event.frameOffset != 0 || !std::isfinite(event.value))
                    return Error::moduleMismatch;
            }
            // As with plug-ins, the instance may be absent; one that is present may serve a single
            // entry.
            if (const NativeModuleInstance *module = spec.moduleReference.get()) {
                if (!isValidModuleInstance(*module, m_sampleRate, m_blockCapacity))
                    return Error::moduleMismatch;
                if (!m_modules.insert(module))
                    return Error::moduleShared;
            }
        } else if (!spec.moduleEvents.empty() || spec.moduleReference) {
            return Error::moduleMismatch;
        }
        return Error::ok;
    }

    Error checkKindSettings(const EffectNodeSpec &spec, EffectKind kind) const
    {
        // The rate is tested before the settings, so an unsupported rate is reported even when the
        // settings are invalid as well. Kinds under default have no rate rule here; some have
        // their settings checked later in checkEntry.
        switch (kind) {
        case EffectKind::VoiceChanger:
            if (!isModuleSampleRate(m_sampleRate))
                return Error::unsupportedSampleRate;
            return isValidVoiceChangerSettings(spec.voiceChanger) ? Error::ok : Error::invalidParameter;
        case EffectKind::Denoise:
            if (!isModuleSampleRate(m_sampleRate))
                return Error::unsupportedSampleRate;
            return isValidDenoiseSettings(spec.denoise) ? Error::ok : Error::invalidParameter;
        case EffectKind::Voice:
            // The voice chain's own denoiser runs at 48000 Hz only.
            return spec.voiceChain.denoise && m_sampleRate != kDenoiseSampleRate ? Error::unsupportedSampleRate
                                                                                 : Error::ok;
        case EffectKind::Resonance:
            return isValidResonanceSettings(spec.resonance, m_sampleRate) ? Error::ok : Error::invalidParameter;
        default:
            return Error::ok;
        }
    }

    // Linear phase serves the equalizer without dynamic bands.
    static bool isValidLinearPhase(const EffectNodeSpec &spec, EffectKind kind)
    {
        if (kind != EffectKind::Equalizer)
            return false;
        // One dynamic band is enough to refuse linear phase.
        for (bool dynamic : spec.voiceChain.eqDynamic) {
            if (dynamic)
                return false;
        }
        return true;
    }

    const GraphSpec &m_description;
    const std::uint32_t m_sampleRate;
    const std::uint64_t m_blockCapacity;
    IdentifierTable m_identifiers;
    AttachmentList m_plugins;
    AttachmentList m_modules;
    // Per (mix, channel index) and (mix, source index): already sent to or counted in the mix.
    std::array<std::array<bool, kGraphMaximumChannels>, kGraphMaximumMixes> m_channelSent{};
    std::array<std::array<bool, kGraphMaximumSources>, kGraphMaximumMixes> m_sourceCounted{};
};

} // namespace

// The check's tables live on the caller's stack (allocating nothing); keep them within what the
// header promises its callers.
static_assert(sizeof(GraphValidation) <= kGraphValidationStackBytes);

bool SessionGraph::validate(const GraphSpec &description, std::uint32_t sampleRate, std::uint64_t blockCapacity,
                            Error *error)
{
    if (error)
        *error = Error::ok;
    // The temporary holds every table, about 114 KiB of stack, and is gone when this statement
    // ends. Each call therefore starts with empty tables, and calls on different threads share
    // none of them.
    const Error result = GraphValidation(description, sampleRate, blockCapacity).run();
    if (error)
        *error = result;
    return result == Error::ok;
}

} // namespace zolv::session
