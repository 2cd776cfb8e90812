/*
 * Fills one status record for the transport slots from two separate reports. The device inventory
 * gives the endpoint a slot records through, and the engine's output list tells whether the slot's
 * device is connected and which mix it carries. A slot can therefore have a recording endpoint
 * without being ready.
 */
#include "apps/engine/state/played_slot_status.h"

#include "platform/adapters/transport/endpoint_discovery.h"

#include <QJsonArray>

namespace zolv::engine {

PlayedSlotStatus playedSlotStatus(const QJsonObject &inventory, const QJsonObject &engineStatus,
                                  const std::function<std::optional<QString>(int slot)> &slotOutput)
{
    PlayedSlotStatus status;
    for (int slot = 0; slot < platform::kTransportSlotCount; ++slot) {
        const std::size_t at = std::size_t(slot);
        for (const QJsonValue &entry : inventory.value(QLatin1StringView("outputs")).toArray())
            if (entry.toObject().value(QLatin1StringView("id")).toString() == platform::liveSlotName(slot))
                status.recordingEndpoints[at] = entry.toObject().value(QLatin1StringView("nativeId")).toString();
        const std::optional<QString> output = slotOutput ? slotOutput(slot) : std::nullopt;
        // A missing callback, no value and an empty id all end here. An empty id must not go on: a
        // report without "deviceId" also reads as an empty string and would match.
        if (!output || output->isEmpty())
            continue;
        for (const QJsonValue &element : engineStatus.value(QLatin1StringView("outputs")).toArray()) {
            const QJsonObject reported = element.toObject();
            if (reported.value(QLatin1StringView("deviceId")).toString() != *output
                || !reported.value(QLatin1StringView("connected")).toBool())
                continue;
            status.ready[at] = true;
            // The key arrives as decimal text; text that isn't a number gives 0.
            status.mixKeys[at] = reported.value(QLatin1StringView("mix")).toString().toULongLong();
        }
    }
    return status;
}

} // namespace zolv::engine
