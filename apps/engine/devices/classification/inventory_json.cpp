/*
 * Reads and searches inventory JSON without converting between types, so a value of the wrong type
 * simply fails to match.
 */
#include "apps/engine/devices/classification/inventory_json.h"

#include <cmath>

namespace zolv::engine {

bool isIntegralNumberInRange(const QJsonValue &value, qint64 minimum, qint64 maximum)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // The bounds are inclusive, and the floor comparison rejects fractions: 2.0 passes, 2.5 does
    // not.
    return std::isfinite(number) && number >= double(minimum) && number <= double(maximum)
        && std::floor(number) == number;
}

bool isJsonNumber(const QJsonValue &value, double number)
{
    return value.isDouble() && value.toDouble() == number;
}

QJsonObject findInventoryEntry(const QJsonObject &inventory, QLatin1StringView listKey,
                               const QString &id)
{
    const QJsonValue wanted(id);
    // A missing list reads as an empty array, and an element that is no object has no "id" to
    // match.
    for (const QJsonValue &element : inventory.value(listKey).toArray()) {
        const QJsonObject entry = element.toObject();
        if (entry.value(QLatin1StringView("id")) == wanted)
            return entry;
    }
    return {};
}

qsizetype countEntriesWithId(const QJsonArray &entries, const QJsonValue &id)
{
    qsizetype count = 0;
    for (const QJsonValue &element : entries) {
        // An undefined id would equal the missing "id" of entries without one and count those.
        if (element.toObject().value(QLatin1StringView("id")) == id)
            ++count;
    }
    return count;
}

QString pickSingleOrDefault(const QStringList &ids, const QStringList &defaultIds)
{
    if (ids.size() == 1)
        return ids.first();
    // With ids {a, b} and defaults {b} the result is b; with two defaults it stays empty.
    if (defaultIds.size() == 1)
        return defaultIds.first();
    return {};
}

} // namespace zolv::engine
