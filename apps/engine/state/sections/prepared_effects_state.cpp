/*
 * Copies the occupied clip slots in array order and corrects their status against the source keys
 * still loaded.
 */
#include "apps/engine/state/sections/prepared_effects_state.h"

namespace zolv::engine {

QJsonArray preparedEffectsState(const std::array<QJsonObject, kPreparedEffectSlots> &statusSlots,
                                const QStringList &loadedSourceKeys)
{
    QJsonArray list;
    for (const QJsonObject &slot : statusSlots) {
        if (slot.isEmpty())
            continue;
        QJsonObject entry = slot;
        // Other statuses pass unchanged, loaded or not. The key must match in case: "A1" does not
        // keep "a1" ready.
        if (entry.value(QLatin1StringView("status")) == QJsonValue(QStringLiteral("ready"))
            && !loadedSourceKeys.contains(entry.value(QLatin1StringView("sourceKey")).toString(), Qt::CaseSensitive))
            entry.insert(QStringLiteral("status"), QStringLiteral("unloaded"));
        list.append(entry);
    }
    return list;
}

} // namespace zolv::engine
