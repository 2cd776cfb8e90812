// The plug-in readiness of a formal sound-board play: every hosted plug-in effect on the path of the
// effects source (its channels, their sends, the mixes those sends feed) must be ready before the
// clip starts, and one whose parameters changed since its instance was built is built again.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/session_graph/document_effects.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/sound_effects/sound_effect_playback.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/graph/graph_spec.h"

#include <QSet>

#include <algorithm>

namespace zolv::engine {

namespace {

// Statuses of the isolated plug-in that let a clip play.
bool readyStatus(int status)
{
    return status == 1 || status == 2 || status == 3;
}

// Works on its own copy of the object. With these two entries left out, a change in reported
// latency or tail alone does not make an instance look out of date.
QJsonObject withoutTiming(QJsonObject parameters)
{
    parameters.remove(QStringLiteral("latencyFrames"));
    parameters.remove(QStringLiteral("tailFrames"));
    return parameters;
}

// The session effect an instance was built for: a slot copy names it, a session instance is its own.
QString sourceEffectId(const PluginInstanceMap::value_type &entry)
{
    return entry.second.originEffectId.isEmpty() ? entry.first : entry.second.originEffectId;
}

// The instance a chain entry plays through: the slot-0 copy, or the session's own instance whose
// id hashes to the entry's identity (first in key order).
const PluginInstanceMap::value_type *findInstance(const PluginInstanceMap &instances, std::uint64_t identity,
                                                  bool slotCopies)
{
    // Formal plays use slot 0, so the copy's key can be built directly from slot 0 and the
    // identity.
    if (slotCopies) {
        const auto found = instances.find(effectSlotInstanceKey(0, identity));
        return found == instances.end() ? nullptr : &*found;
    }
    // The first comparison passes over slot copies, which name another effect as their origin. The
    // returned pointer leads into the map and is good only until the map is replaced.
    for (const auto &entry : instances)
        if (sourceEffectId(entry) == entry.first && session::fnv1a64(entry.first) == identity)
            return &entry;
    return nullptr;
}

// Used for refusal texts. Without an instance only the effect's hash can be named; an instance
// without a name is shown by its origin id, and a status that is not a string reads "missing".
QString describeSoundEffectPluginInstance(const session::EffectNodeSpec &effect,
                                          const PluginInstanceMap::value_type *found, const QJsonObject &statusDocument)
{
    if (!found)
        return QStringLiteral("效果实例 %1").arg(effect.idHash);
    const QString &key = found->first;
    const PluginInstance &instance = found->second;
    const QString origin = sourceEffectId(*found);
    QString name = instance.parameters.value(QStringLiteral("name")).toString();
    if (name.isEmpty())
        name = origin;
    const QJsonValue status =
        statusDocument.value(QStringLiteral("instances")).toObject().value(key).toObject().value(QStringLiteral("status"));
    return QStringLiteral("%1（原实例 %2，播放实例 %3，状态 %4）")
        .arg(name, origin, key, status.isString() ? status.toString() : QStringLiteral("missing"));
}

} // namespace

// Stops at the first plug-in that is not ready and puts the reason in error. Effects that are
// bypassed or are not VST3 never hold a play back. With slotCopies set, the parameters are
// compared with the document too.
bool Runtime::prepareSoundEffectPlugins(QString &error, const std::vector<session::EffectNodeSpec> &chain,
                                        bool slotCopies)
{
    for (const session::EffectNodeSpec &effect : chain) {
        if (effect.kind != session::EffectKind::Vst3 || effect.bypassed)
            continue;
        const PluginInstanceMap &instances = m_sessionGraph->pluginInstances;
        const PluginInstanceMap::value_type *found = findInstance(instances, effect.idHash, slotCopies);
        // A lambda, so that the status document is fetched only when a refusal needs the text.
        const auto label = [&] {
            return describeSoundEffectPluginInstance(effect, found, m_seams.plugins->pluginInstanceStatus());
        };
        // No plug-in and no error means the instance is still being built, so trying again later
        // can help. No plug-in with an error, handled next, means that building it failed.
        if (!found || (!found->second.plugin && found->second.error.isEmpty())) {
            error = QStringLiteral("音效插件正在预热，请完成后重试；本次未播放：") + label();
            return false;
        }
        const PluginInstance &instance = found->second;
        if (!instance.plugin) {
            error = QStringLiteral("音效插件尚未准备：") + instance.error + QStringLiteral("：") + label();
            return false;
        }
        // A control job that is running or queued also counts as not ready, even when the status
        // itself would pass.
        const bool pendingControl = instance.control && (instance.control->currentJob || instance.control->queuedJob);
        if (!readyStatus(instance.plugin->status()) || instance.disabled || pendingControl) {
            error = QStringLiteral("音效插件尚未准备；本次未播放：") + label();
            return false;
        }
        // The session's own instances are done here; only slot copies go on to the comparison with
        // the document.
        if (!slotCopies)
            continue;
        // An effect that is no longer in the document gives an empty object, which differs from
        // any instance holding more than the timing entries and so leads to a rebuild.
        const QJsonObject current =
            findEffectById(m_routing.sessionDocument, sourceEffectId(*found))
                .value_or(QJsonObject())
                .value(QStringLiteral("parameters"))
                .toObject();
        if (withoutTiming(current) == withoutTiming(instance.parameters))
            continue;
        // The text must be made before the map is replaced below: label() reads found, which
        // points into the old map.
        const QString text = QStringLiteral("音效插件参数已变化，正在重新预热；本次未播放：") + label();
        session::GraphSpec description;
        // The new instances are built aside, so a failed build leaves the present ones in use. A
        // successful one still returns false: this play is given up, and a later one finds the new
        // instances once they are ready.
        PluginInstanceMap rebuilt;
        if (!session::checkSessionDocument(m_routing.sessionDocument, description, error)
            || !m_seams.plugins->buildPluginInstances(m_routing.sessionDocument, description, rebuilt, error))
            return false;
        m_sessionGraph->pluginInstances = std::move(rebuilt);
        error = text;
        return false;
    }
    return true;
}

// Follows the effects source through the graph in three passes: channels that take it, sends of
// those channels, mixes behind those sends. Each pass collects the ids that the next one filters
// by. A document without an effects source passes.
bool Runtime::checkSoundEffectPathPlugins(const QJsonObject &document, const session::GraphSpec &description,
                                          QString &error)
{
    QString effectsSourceId;
    bool found = false;
    for (const QJsonValue &value : document.value(QStringLiteral("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        if (source.value(QStringLiteral("kind")) == QJsonValue(QStringLiteral("effects"))
            && source.value(QStringLiteral("identity")) == QJsonValue(QStringLiteral("builtin:effects"))) {
            effectsSourceId = source.value(QStringLiteral("id")).toString();
            found = true;
        }
    }
    if (!found)
        return true;
    // The graph names its sources by the hash of their id, so the id is hashed before the
    // comparison.
    const std::uint64_t effectsSource = session::fnv1a64(effectsSourceId);

    QSet<std::uint64_t> channels;
    for (const session::GraphChannel &channel : description.channels) {
        // A muted channel stays out of the set, which also leaves its sends, and any mix reached
        // only through them, unchecked.
        if (channel.muted
            || std::find(channel.sourceIds.begin(), channel.sourceIds.end(), effectsSource) == channel.sourceIds.end())
            continue;
        channels.insert(channel.id);
        if (!prepareSoundEffectPlugins(error, channel.effects, true))
            return false;
    }
    QSet<std::uint64_t> mixes;
    for (const session::GraphSend &send : description.sends) {
        // Written as a negated comparison, so a gain that is not a number is skipped as well as 0
        // and below.
        if (send.disabled || !(send.gain > 0.0f) || !channels.contains(send.channelId))
            continue;
        if (!prepareSoundEffectPlugins(error, send.effects, true))
            return false;
        mixes.insert(send.mixId);
    }
    for (const session::GraphMix &mix : description.mixes) {
        if (mix.muted || !mixes.contains(mix.id))
            continue;
        // Mixes are checked on the session's own instances, not on copies for slot 0, so a
        // parameter change there does not start a rebuild.
        if (!prepareSoundEffectPlugins(error, mix.effects, false))
            return false;
    }
    return true;
}

} // namespace zolv::engine
