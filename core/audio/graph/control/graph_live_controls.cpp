/*
 * Applies level, limiter, denoise, module parameter, bypass and mute edits to a graph that is
 * already running, and records which effect, mix or source set the probes and clearing follow.
 * Effect edits walk the stages twice: the first pass checks every stage the value names, the
 * second writes, so a refused effect edit changes nothing. Each stage keeps its own copy of its
 * effect entry, which is why these edits then walk the description's entries as well. Levels and
 * limiter switches are stored in the description alone, matched by position or looked up by
 * identifier.
 */
#include "core/session/graph/session_graph.h"

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/control/stage_lookup.h"
#include "core/audio/graph/description/monitor_split.h"
#include "core/audio/graph/process/block_steps.h"
#include "core/session/modules/native_module_instance.h"

#include <algorithm>
#include <cmath>

// The graph's live controls: small edits that reach the running stages without a new graph.
// Each writes the stages and the description copy, so that a later handover compares against
// the values in force. Engine thread between blocks, or the owner of a private graph.
namespace zolv::session {

using graph::EffectStage;
using graph::findMixIndex;
using graph::forEachEffectEntry;
using graph::forEachEffectStage;

namespace {

// Finite, not negative and at most 8 (negative zero passes).
bool validGain(float gain)
{
    return std::isfinite(gain) && gain >= 0.0f && gain <= kGraphMaximumGain;
}

// Compares position by position, so the same identifiers in another order are refused. The caller
// must have checked that both sides hold at least count elements.
bool validLevels(const LevelEntry *entries, std::size_t count, const auto &elements)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].id != elements[i].id || !validGain(entries[i].gain))
            return false;
    }
    return true;
}

// An edit may name one entry by its own identifier, or use the source effect's key, which reaches
// every entry that carries that key.
bool namedBy(const EffectNodeSpec &entry, std::uint64_t value)
{
    return entry.idHash == value || entry.sourceEffectId == value;
}

} // namespace

// Splits the monitor channels first, so that the update lists elements in the form a split graph
// description has; applyLevels compares sizes and identifiers by position. The split takes a
// mutable description, hence the copy. The result is built locally and assigned at the end, so a
// failure leaves the caller's update as it was.
bool makeLevelUpdate(const GraphSpec &description, LevelUpdate &update)
{
    GraphSpec split = description;
    if (!graph::splitMonitorChannels(split) || split.channels.size() > kGraphMaximumChannels
        || split.sends.size() > kGraphMaximumSends || split.mixes.size() > kGraphMaximumMixes)
        return false;
    LevelUpdate result;
    // Writes by index with no bound check of its own, so the size limits above must be tested
    // first. An element with identifier 0 or a gain out of range fails the whole update. A send's
    // disabled flag travels in the same mute field as the other two lists.
    auto fill = [](auto &entries, const auto &elements, auto mutedOf) {
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (elements[i].id == 0 || !validGain(elements[i].gain))
                return false;
            entries[i] = {elements[i].id, elements[i].gain, std::uint8_t(mutedOf(elements[i]) ? 1 : 0)};
        }
        return true;
    };
    if (!fill(result.channels, split.channels, [](const GraphChannel &c) { return c.muted; })
        || !fill(result.sends, split.sends, [](const GraphSend &s) { return s.disabled; })
        || !fill(result.mixes, split.mixes, [](const GraphMix &m) { return m.muted; }))
        return false;
    result.channelCount = split.channels.size();
    result.sendCount = split.sends.size();
    result.mixCount = split.mixes.size();
    update = result;
    return true;
}

// Takes an update only if all three lists match the description in length, order and identifiers.
// With channels 5 and 9 in the graph, an update listing 9 and then 5 is refused.
bool SessionGraph::applyLevels(const LevelUpdate &update)
{
    GraphSpec &spec = m_impl->spec;
    if (update.channelCount != spec.channels.size() || update.sendCount != spec.sends.size()
        || update.mixCount != spec.mixes.size())
        return false;
    // The three lists are checked before the first write, so a bad mix entry cannot leave the
    // channels changed and the mixes not.
    if (!validLevels(update.channels.data(), spec.channels.size(), spec.channels)
        || !validLevels(update.sends.data(), spec.sends.size(), spec.sends)
        || !validLevels(update.mixes.data(), spec.mixes.size(), spec.mixes))
        return false;
    for (std::size_t i = 0; i < spec.channels.size(); ++i) {
        spec.channels[i].gain = update.channels[i].gain;
        spec.channels[i].muted = update.channels[i].mute != 0;
    }
    for (std::size_t j = 0; j < spec.sends.size(); ++j) {
        spec.sends[j].gain = update.sends[j].gain;
        spec.sends[j].disabled = update.sends[j].mute != 0;
    }
    for (std::size_t k = 0; k < spec.mixes.size(); ++k) {
        spec.mixes[k].gain = update.mixes[k].gain;
        spec.mixes[k].muted = update.mixes[k].mute != 0;
    }
    return true;
}

// An index found in the description is used on the running mixes too, so both lists must have the
// same length. A null pointer is accepted only with a count of zero.
bool SessionGraph::setLimiterToggles(const LimiterToggle *entries, std::size_t count)
{
    SessionGraph::Impl &impl = *m_impl;
    if (count > impl.spec.mixes.size() || impl.spec.mixes.size() != impl.mixes.size() || (count > 0 && !entries))
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = findMixIndex(impl, entries[i].id);
        if (k >= impl.mixes.size())
            return false;
        GraphMix &entry = impl.spec.mixes[k];
        // The countdown is armed only on a change from off to on with the fade fully down. With
        // engageGain 0 and limiterLatency 240 the counter becomes 240; with engageGain at 0.3 the
        // limiter is still partly engaged and the counter is left alone.
        graph::MixStage &mix = impl.mixes[k];
        // The limiter's output fades in only once its delay line has filled.
        if (!entry.limiterEnabled && entries[i].enabled && mix.engageGain == 0.0f)
            mix.engageCounter = mix.limiterLatency;
        // Must follow the test above, which needs the old value to see the change from off to on.
        entry.limiterEnabled = entries[i].enabled != 0;
    }
    return true;
}

bool SessionGraph::updateDenoise(std::uint64_t effectKey, float strength, float residualAttenuationDb)
{
    // The ranges are written as negated comparisons so that NaN fails them as well; a plain "below
    // 0 or above 1" test would let it through.
    if (effectKey == 0 || !(strength >= 0.0f && strength <= 1.0f)
        || !(residualAttenuationDb >= 0.0f && residualAttenuationDb <= 12.0f))
        return false;
    bool found = false;
    // The first pass only reads. It stops at the first named stage that is not a denoiser or has
    // no kernel, so a key shared with another kind of effect refuses the whole edit, and the
    // second pass may use the denoiser pointer without a test.
    const bool allDenoise = forEachEffectStage(*m_impl, [&](const EffectStage &stage) {
        if (!namedBy(stage.entry, effectKey))
            return true;
        found = true;
        return stage.entry.kind == EffectKind::Denoise && stage.denoiser != nullptr;
    });
    // The walk also returns true when no stage matched, so found has to be tested separately.
    if (!allDenoise || !found)
        return false;
    forEachEffectStage(*m_impl, [&](EffectStage &stage) {
        if (namedBy(stage.entry, effectKey)) {
            stage.entry.denoise.strength = strength;
            stage.entry.denoise.residualAttenuationDb = residualAttenuationDb;
            // The kernel is configured from the whole denoise settings, so both fields have to be
            // written first.
            stage.denoiser->configure(stage.entry.denoise);
        }
        return true;
    });
    forEachEffectEntry(m_impl->spec, [&](EffectNodeSpec &entry) {
        if (namedBy(entry, effectKey)) {
            entry.denoise.strength = strength;
            entry.denoise.residualAttenuationDb = residualAttenuationDb;
        }
    });
    return true;
}

// Replaces the pending parameter batch of exactly one module stage. Unlike the other effect edits
// it takes only the entry's own identifier: a value that is any stage's source key is refused,
// since it could stand for several stages. The module pointer must be the instance the stage
// holds, so events meant for another instance do not reach it.
bool SessionGraph::updateEffectParameters(std::uint64_t effectId, const NativeModuleInstance *module,
                                          const ParameterEvent *events, std::size_t eventCount)
{
    // The upper count is the full batch for which the builder reserved room, so the assignments
    // below stay within capacity and do not allocate on the engine thread.
    if (effectId == 0 || !module || !events || eventCount < 1 || eventCount > kGraphMaximumParameterEvents)
        return false;
    for (std::size_t i = 0; i < eventCount; ++i) {
        // The second word is reserved: changes take effect at the start of the next block.
        if (events[i].frameOffset != 0 || !std::isfinite(events[i].value))
            return false;
    }
    EffectStage *target = nullptr;
    const bool unique = forEachEffectStage(*m_impl, [&](EffectStage &stage) {
        if (stage.entry.sourceEffectId == effectId)
            return false;
        if (stage.entry.idHash != effectId)
            return true;
        // A target that is already set means a second stage with the same identifier, which makes
        // the edit ambiguous. Modules that have failed or changed their timing are refused too.
        if (target || stage.entry.moduleReference.get() != module || stage.moduleTimingChanged || stage.moduleFailed)
            return false;
        target = &stage;
        return true;
    });
    if (!unique || !target)
        return false;
    // Assignment, not append: only the newest batch travels, once.
    target->entry.moduleEvents.assign(events, events + eventCount);
    // Marks the new batch as still to be delivered, even if the one it replaces had already gone
    // out.
    target->moduleEventsSent = false;
    forEachEffectEntry(m_impl->spec, [&](EffectNodeSpec &entry) {
        if (entry.idHash == effectId)
            entry.moduleEvents.assign(events, events + eventCount);
    });
    return true;
}

// Switches module effects only, and only if each stage the value names qualifies: one unfit stage
// behind a shared key refuses the switch for all of them.
bool SessionGraph::setEffectBypassed(std::uint64_t effectIdOrKey, bool bypassed)
{
    if (effectIdOrKey == 0)
        return false;
    bool found = false;
    // A module with latency cannot switch live: a bypassed module adds none, so the latency
    // compensation of its paths would change.
    const bool switchable = forEachEffectStage(*m_impl, [&](const EffectStage &stage) {
        if (!namedBy(stage.entry, effectIdOrKey))
            return true;
        found = true;
        return stage.entry.kind == EffectKind::Module && stage.entry.moduleReference && stage.latency() == 0
            && !stage.moduleTimingChanged && !stage.moduleFailed;
    });
    if (!switchable || !found)
        return false;
    forEachEffectStage(*m_impl, [&](EffectStage &stage) {
        if (namedBy(stage.entry, effectIdOrKey))
            stage.entry.bypassed = bypassed;
        return true;
    });
    forEachEffectEntry(m_impl->spec, [&](EffectNodeSpec &entry) {
        if (namedBy(entry, effectIdOrKey))
            entry.bypassed = bypassed;
    });
    return true;
}

void SessionGraph::setMicMuted(bool muted)
{
    graph::applyMicMute(*m_impl, muted, true);
}

namespace {

// Keeps the first non-zero identifiers that fit; returns how many.
template <std::size_t Size>
std::size_t keepIdentifiers(std::array<std::uint64_t, Size> &kept, const std::vector<std::uint64_t> &ids)
{
    // Zero is never kept as an identifier, so clearing first makes it mark the free slots, and
    // nothing from an earlier, longer list survives.
    kept.fill(0);
    std::size_t count = 0;
    for (std::uint64_t id : ids) {
        // With two slots, the list 0, 7, 9, 4 keeps 7 and 9 and gives a count of 2.
        if (id != 0 && count < Size)
            kept[count++] = id;
    }
    return count;
}

} // namespace

// Replaces the previous list. The count is dropped here, so the end of the list shows only by its
// zero slots.
void SessionGraph::setMixesToClear(const std::vector<std::uint64_t> &mixIds)
{
    keepIdentifiers(m_impl->mixesToClear, mixIds);
}

void SessionGraph::setListedSourceIds(const std::vector<std::uint64_t> &sourceIds)
{
    m_impl->listedSourceCount = keepIdentifiers(m_impl->listedSourceIds, sourceIds);
}

// A mix whose mask changes is reset, because its processing state was built from a different set
// of sources; the others run on undisturbed. The comparison needs the old masks, so they are
// replaced last.
void SessionGraph::setMixExclusionMasks(const std::array<std::uint64_t, kGraphMaximumMixes> &masks)
{
    for (std::size_t k = 0; k < m_impl->mixes.size(); ++k) {
        if (masks[k] != m_impl->mixExclusionMask[k])
            graph::resetMixProcessing(m_impl->mixes[k]);
    }
    m_impl->mixExclusionMask = masks;
}

namespace {

// The identifier of the last entry whose key is the value, else the value itself.
std::uint64_t resolveEffect(GraphSpec &spec, std::uint64_t value)
{
    // A value that is no entry's source key comes back unchanged, which lets callers pass an
    // identifier or a key.
    std::uint64_t resolved = value;
    forEachEffectEntry(spec, [&](const EffectNodeSpec &entry) {
        if (entry.sourceEffectId == value)
            resolved = entry.idHash;
    });
    return resolved;
}

} // namespace

// Compares the value as it was passed in, not the resolved identifier, so repeating the same
// request keeps the probe's history. Any other value clears the probe first; otherwise its rings
// would join the envelopes of two effects.
void SessionGraph::setInspectedEffect(std::uint64_t effectIdOrKey)
{
    if (effectIdOrKey == m_impl->inspectedKey)
        return;
    graph::clearAnalysisProbe(m_impl->probe);
    m_impl->inspectedEffectId = resolveEffect(m_impl->spec, effectIdOrKey);
    m_impl->inspectedKey = effectIdOrKey;
}

void SessionGraph::setDuckInspect(std::uint64_t mixId, std::uint64_t channelId)
{
    m_impl->duckInspectMixId = mixId;
    m_impl->duckInspectChannelId = channelId;
}

// The key is resolved once, at the call, and the entry's identifier is stored. While that
// identifier is not zero, restartSource spares no mix.
void SessionGraph::setAnalysisTarget(std::uint64_t effectIdOrKey, std::int32_t auditionMode)
{
    m_impl->auditionEffectId = resolveEffect(m_impl->spec, effectIdOrKey);
    m_impl->auditionMode = auditionMode;
}

} // namespace zolv::session
