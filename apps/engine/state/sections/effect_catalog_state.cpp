/*
 * Works out small parts of the state document from JSON inputs and a store lookup, keeping nothing
 * between calls. The catalog part rests on a single scan for effect types the catalog lacks, and
 * effectCatalogState turns its result into unavailable placeholder entries. EffectCatalogSection
 * runs the same scan to decide whether a rebuild is due, so both have to agree on which types
 * count as missing.
 */
#include "apps/engine/state/sections/effect_catalog_state.h"

#include <QSet>

namespace zolv::engine {

bool thirdPartyPluginsAvailable(const QJsonObject &plugins)
{
    return plugins.value(QStringLiteral("available")).toBool(false);
}

QStringList missingEffectTypes(const QJsonObject &catalog, const QJsonObject &sessionDocument)
{
    // Seeding "vst3" keeps hosted plug-ins out of the result even when the catalog has no entry
    // for them.
    QSet<QString> known{QStringLiteral("vst3")};
    for (const QJsonValue &entry : catalog.value(QStringLiteral("effects")).toArray())
        known.insert(entry.toObject().value(QStringLiteral("type")).toString());
    QStringList missing;
    for (const char *owners : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : sessionDocument.value(QLatin1String(owners)).toArray()) {
            for (const QJsonValue &effect : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                const QString type = effect.toObject().value(QStringLiteral("type")).toString();
                if (known.contains(type))
                    continue;
                // Marking the type as known drops repeats: a session using "a", "b", "a" with
                // neither in the catalog yields "a", "b".
                known.insert(type);
                missing.append(type);
            }
        }
    }
    return missing;
}

QJsonObject effectCatalogState(QJsonObject catalog, const QJsonObject &plugins, const QJsonObject &sessionDocument)
{
    catalog.insert(QStringLiteral("thirdPartyAvailable"), thirdPartyPluginsAvailable(plugins));
    QJsonArray effects = catalog.value(QStringLiteral("effects")).toArray();
    for (const QString &type : missingEffectTypes(catalog, sessionDocument)) {
        effects.append(QJsonObject{
            {QStringLiteral("type"), type},
            {QStringLiteral("typeId"), type},
            {QStringLiteral("name"), type},
            {QStringLiteral("available"), false},
            {QStringLiteral("reason"), QStringLiteral("模块未安装，原始状态已保留；启用时该链保持静音")},
        });
    }
    // The array taken out above is a copy, so the placeholders reach the catalog only through this
    // insert.
    catalog.insert(QStringLiteral("effects"), effects);
    return catalog;
}

QJsonArray savedLegacyScenes(const std::function<bool(const QString &key)> &storeContains)
{
    QJsonArray names;
    for (const char *name : {"gaming", "sales", "radio"}) {
        for (const char *prefix : {"panelScenes/v5/", "panelScenes/v4/", "panelScenes/v1/"}) {
            if (storeContains(QLatin1String(prefix) + QLatin1String(name))) {
                names.append(QLatin1String(name));
                // Stops a scene stored under several key versions from being listed more than
                // once.
                break;
            }
        }
    }
    return names;
}

QString stateErrorText(const QJsonObject &monitorMute, const QString &lastError)
{
    const QString muteError = monitorMute.value(QStringLiteral("error")).toString();
    if (!muteError.isEmpty())
        return QStringLiteral("本地静音未完成：") + muteError;
    return lastError;
}

} // namespace zolv::engine
