/*
 * Remembers which hosted plug-ins on live graph paths could run when parked, and later decides
 * which of them may be recovered. park() rebuilds the parked map from the graph and the instance
 * facts; recoveryList() compares that map with newer facts and changes nothing in it. Plug-in,
 * effect, owner generation and token together tie an entry to the instance it was made for.
 */
#include "apps/engine/lifecycle/mic_privacy_parking.h"

#include "core/audio/graph/description/live_mask.h"
#include "core/session/common/string_hash.h"

namespace zolv::engine {

namespace {

bool isRunnable(std::uint32_t status)
{
    return status >= 1 && status <= 3; // ready, paused, late
}

constexpr std::uint32_t kHistoryInvalidated = 10;

// The effect key of an instance: a sound-effect slot's number, else the hash of its id.
std::uint64_t effectKeyOf(const QString &instanceId)
{
    // The number starts after the eight characters of the prefix: "runtime:3" gives 3, while
    // "runtime:x" does not parse and is hashed like any other id.
    if (instanceId.startsWith(QLatin1StringView("runtime:"))) {
        bool ok = false;
        const std::uint64_t number = instanceId.mid(8).toULongLong(&ok, 10);
        if (ok)
            return number;
    }
    return session::fnv1a64(instanceId);
}

// Bypassed plug-ins are left out, so they are never parked and cannot block a recovery.
void collectPlugins(const std::vector<session::EffectNodeSpec> &effects, QSet<std::uint64_t> &ids)
{
    for (const session::EffectNodeSpec &effect : effects)
        if (effect.kind == session::EffectKind::Vst3 && !effect.bypassed)
            ids.insert(effect.idHash);
}

const HostedPluginFacts *findInstance(const std::vector<HostedPluginFacts> &instances, const QString &id)
{
    for (const HostedPluginFacts &instance : instances)
        if (instance.id == id)
            return &instance;
    return nullptr;
}

} // namespace

void MicPrivacyParking::park(session::GraphSpec *graph, const QSet<std::uint64_t> &boundSources,
                             const std::vector<HostedPluginFacts> &instances, std::uint64_t ownerGeneration,
                             std::uint32_t ownerToken)
{
    // Without a graph nothing is parked, and earlier entries are dropped too.
    if (!graph) {
        m_parked.clear();
        return;
    }
    // What counts is what a bound source reaches, whatever the document calls live.
    for (session::GraphSource &source : graph->sources)
        source.live = boundSources.contains(source.id);
    // The mask is computed after the live flags are rewritten in the caller's graph; it holds
    // channels, sends and mixes at separate offsets.
    session::graph::LiveMask mask{};
    session::graph::computeGraphLiveMask(mask, *graph);
    QSet<std::uint64_t> pluginIds;
    for (std::size_t index = 0; index < graph->channels.size(); ++index)
        if (mask[session::graph::kLiveMaskChannelOffset + index])
            collectPlugins(graph->channels[index].effects, pluginIds);
    for (std::size_t index = 0; index < graph->sends.size(); ++index)
        if (mask[session::graph::kLiveMaskSendOffset + index])
            collectPlugins(graph->sends[index].effects, pluginIds);
    for (std::size_t index = 0; index < graph->mixes.size(); ++index)
        if (mask[session::graph::kLiveMaskMixOffset + index])
            collectPlugins(graph->mixes[index].effects, pluginIds);

    // The map starts empty on each call, so an instance that no longer qualifies drops out; the
    // old entries serve only for the comparison below.
    std::map<QString, Parked> previous;
    previous.swap(m_parked);
    for (const HostedPluginFacts &instance : instances) {
        if (!pluginIds.contains(effectKeyOf(instance.id)) || instance.plugin == 0 || instance.disabled
            || instance.faultRecord || instance.guarded)
            continue;
        const auto old = previous.find(instance.id);
        const bool parkedBefore = old != previous.end() && old->second.plugin == instance.plugin
            && old->second.effect == instance.effect && old->second.ownerGeneration == ownerGeneration;
        const bool sameToken = parkedBefore && old->second.ownerToken == ownerToken;
        // A runnable instance is parked outright. One with invalidated history stays only if it
        // was already parked under the same token: parked with token 5, it is kept at 5 and
        // dropped at 6.
        if (isRunnable(instance.status) || (instance.status == kHistoryInvalidated && sameToken))
            m_parked[instance.id] = Parked{instance.plugin, instance.effect, ownerGeneration, ownerToken};
    }
}

bool MicPrivacyParking::recoveryList(const std::vector<HostedPluginFacts> &instances, std::uint64_t ownerGeneration,
                                     std::uint32_t ownerToken, QStringList &recover, QString &refusal) const
{
    recover.clear();
    for (const auto &[id, parked] : m_parked) {
        const HostedPluginFacts *instance = findInstance(instances, id);
        // Gone, replaced, or able to run: nothing to recover.
        if (!instance || instance->plugin == 0 || instance->plugin != parked.plugin || isRunnable(instance->status))
            continue;
        // The conditions from parking are tested again, because the instance may have been
        // disabled, guarded or given a fault record since.
        const bool recoverable = parked.ownerGeneration == ownerGeneration && instance->status == kHistoryInvalidated
            && parked.ownerToken == ownerToken && parked.effect == instance->effect && !instance->disabled
            && !instance->faultRecord && !instance->guarded;
        // One unrecoverable plug-in refuses the whole list. Ids appended before it remain in the
        // output, so the list counts only when the result is true.
        if (!recoverable) {
            refusal = QStringLiteral("麦克风插件需要明确恢复，未解除静音：") + id;
            return false;
        }
        recover.append(id);
    }
    return true;
}

} // namespace zolv::engine
