/*
 * Both searches filter one inventory list, collect the ids of matching entries and of those marked
 * default, and let pickSingleOrDefault settle on one id or none. They read disjoint entries: the
 * role search requires roleKnown, the name search skips such entries and serves as the fallback.
 */
#include "apps/engine/devices/automatic_choice/endpoint_role_pickers.h"

#include "apps/engine/devices/classification/device_classification.h"
#include "apps/engine/devices/classification/device_names.h"
#include "apps/engine/devices/classification/inventory_json.h"

#include <QJsonArray>

namespace zolv::engine {

QString pickEndpointByKnownRole(const QJsonObject &inventory, QLatin1StringView listKey,
                                const QString &role, int minimumChannels, bool strict)
{
    QStringList candidates;
    QStringList defaults;
    for (const QJsonValue &element : inventory.value(listKey).toArray()) {
        const QJsonObject entry = element.toObject();
        if (!isEngineUsableEndpoint(entry, minimumChannels)
            || !isJsonTrue(entry.value(QLatin1StringView("roleKnown"))))
            continue;
        const QJsonValue deviceRole = entry.value(QLatin1StringView("deviceRole"));
        // With role "headphones" and strict off, one headphones entry and one line-level entry are
        // two candidates, so only a sole default decides. With strict on, the headphones entry is
        // the single match.
        const bool matches = deviceRole == QJsonValue(role)
            || (!strict && deviceRole == QJsonValue(QLatin1StringView("line-level")));
        if (!matches)
            continue;
        candidates.append(entryId(entry));
        if (isJsonTrue(entry.value(QLatin1StringView("isDefault"))))
            defaults.append(entryId(entry));
    }
    const QString picked = pickSingleOrDefault(candidates, defaults);
    if (!picked.isEmpty())
        return picked;
    // Also reached when several known entries tied, so a name match can settle what the roles left
    // open. Other roles end with an empty result.
    if (role == QLatin1StringView("microphone") || role == QLatin1StringView("headphones"))
        return pickEndpointByNameRole(inventory, listKey, role, minimumChannels);
    return {};
}

QString pickEndpointByNameRole(const QJsonObject &inventory, QLatin1StringView listKey,
                               const QString &role, int minimumChannels)
{
    QStringList candidates;
    QStringList defaults;
    for (const QJsonValue &element : inventory.value(listKey).toArray()) {
        const QJsonObject entry = element.toObject();
        // A known role outranks the name, so such an entry is not judged again here.
        if (isJsonTrue(entry.value(QLatin1StringView("roleKnown")))
            || !isEngineUsableEndpoint(entry, minimumChannels))
            continue;
        if (!nameSuggestsRole(entryName(entry), role))
            continue;
        candidates.append(entryId(entry));
        if (isJsonTrue(entry.value(QLatin1StringView("isDefault"))))
            defaults.append(entryId(entry));
    }
    return pickSingleOrDefault(candidates, defaults);
}

} // namespace zolv::engine
