/*
 * Answers questions about effects and plug-in instances from the values passed in, keeping no
 * state of its own. The document lookups share one search, so they agree on which effect an id
 * means. The availability check looks at the live plug-in and its run record instead, and has an
 * order that lets it work without either.
 */
#include "apps/engine/plugin_control/plugin_session_effects.h"

#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "core/session/common/string_hash.h"
#include "core/session/graph/effect_slot_ids.h"

#include <QJsonArray>

namespace zolv::engine {

QJsonObject findSessionEffect(const QJsonObject &document, const QString &effectId)
{
    for (const char *list : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : document.value(QLatin1String(list)).toArray()) {
            for (const QJsonValue &value : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                const QJsonObject effect = value.toObject();
                // Comparing JSON values means that an effect with no "id", or with a number there,
                // does not match even an empty effectId.
                if (effect.value(QStringLiteral("id")) == QJsonValue(effectId))
                    return effect;
            }
        }
    }
    return {};
}

bool isEnabledPluginEffect(const QJsonObject &document, const QString &effectId)
{
    const QJsonObject effect = findSessionEffect(document, effectId);
    // When no effect was found, "type" is missing and the result is false, although "enabled"
    // defaults to true.
    return effect.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("vst3"))
        && effect.value(QStringLiteral("enabled")).toBool(true);
}

void runtimeEffectIdsForOwner(std::uint64_t effectKey, QSet<QString> &ids,
                              const std::vector<session::EffectNodeSpec> &stages)
{
    for (const session::EffectNodeSpec &stage : stages) {
        // The set merges repeats, so several stages with the same key add one id.
        if (stage.kind == session::EffectKind::Vst3 && stage.idHash == effectKey)
            ids.insert(QStringLiteral("runtime:")
                       + QString::number(session::fnv1a64(session::effectSlotEffectId(0, effectKey))));
    }
}

std::uint64_t parameterRevisionOf(const QJsonObject &object)
{
    return parseDecimalId(object.value(QStringLiteral("parameterRevision"))).value_or(0);
}

bool pluginInstanceUnavailable(const std::shared_ptr<HostedPlugin> &plugin,
                               const std::shared_ptr<PluginRunSafety> &runGuard, bool force, const QString &message)
{
    if (force)
        return true;
    if (plugin && !plugin->controlAvailable())
        return true;
    if (runGuard && runGuard->held())
        return true;
    // Without a plug-in the status is 0, which is not in this list, so the message decides: no
    // plug-in and no message counts as available, as nothing has failed yet.
    const int status = plugin ? plugin->status() : 0;
    if (status == 4 || status == 5 || status == 6 || status == 12)
        return true;
    if (!plugin)
        return !message.isEmpty();
    return status == 8 || status == 10 || status == 11 || status == 13;
}

} // namespace zolv::engine
