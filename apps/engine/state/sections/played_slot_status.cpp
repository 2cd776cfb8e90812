/*
 * Gathers, for each transport slot, the native id of its recording endpoint from the inventory,
 * and whether its assigned output is connected, with which mix, from the engine's report. The two
 * lookups are independent.
 */
#include "apps/engine/state/sections/played_slot_status.h"

#include "platform/adapters/transport/endpoint_discovery.h"

#include <QJsonArray>

namespace zolv::engine {

PlayedSlotStatus playedSlotStatus(const QJsonObject &inventory, const QJsonObject &engineStatus,
                                  const std::array<QString, 5> &slotOutputs)
{
    PlayedSlotStatus status;
    const QJsonArray inventoryOutputs = inventory.value(QLatin1StringView("outputs")).toArray();
    const QJsonArray engineOutputs = engineStatus.value(QLatin1StringView("outputs")).toArray();
    for (int slot = 0; slot < platform::kTransportSlotCount; ++slot) {
        const std::size_t at = std::size_t(slot);
        const QString slotName = platform::liveSlotName(slot);
        // The search runs to the end, so the last of several entries with the same id wins.
        for (const QJsonValue &entry : inventoryOutputs)
            if (entry.toObject().value(QLatin1StringView("id")).toString() == slotName)
                status.recordingEndpoints[at] = entry.toObject().value(QLatin1StringView("nativeId")).toString();
        const QString &output = slotOutputs[at];
        // A slot without an assigned output still keeps the recording endpoint found above.
        if (output.isEmpty())
            continue;
        for (const QJsonValue &element : engineOutputs) {
            const QJsonObject reported = element.toObject();
            if (reported.value(QLatin1StringView("deviceId")).toString() != output
                || !reported.value(QLatin1StringView("connected")).toBool())
                continue;
            status.ready[at] = true;
            // The key travels as text because a double cannot hold every 64-bit value; missing or
            // non-numeric text gives 0.
            status.mixKeys[at] = reported.value(QLatin1StringView("mix")).toString().toULongLong();
        }
    }
    return status;
}

} // namespace zolv::engine
