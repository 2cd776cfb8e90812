/*
 * Judges one binding against the device inventory by finding its endpoint's entry, then weighing
 * that entry's engine format flag and channel count.
 */
#include "apps/engine/workspace_import/binding_endpoint_usability.h"

#include <QJsonArray>

#include <algorithm>

namespace zolv::engine {

bool isBindingEndpointUsable(const QJsonObject &inventory, const QJsonObject &binding, bool isInput)
{
    const QString endpointId = binding.value(QLatin1StringView("endpointId")).toString();
    const QJsonArray entries = inventory.value(isInput ? QLatin1StringView("inputs") : QLatin1StringView("outputs")).toArray();
    // The first entry with the id decides; a later duplicate is not looked at.
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const QJsonValue &entry) {
        return entry.toObject().value(QLatin1StringView("id")).toString() == endpointId;
    });
    if (found == entries.end())
        return false;
    const QJsonObject entry = found->toObject();
    // "left" and "right" count from zero, so left 0 with right 1 needs at least 2 channels. An
    // entry without a channel count reads as 0 and fails for an index of 0 or more.
    const qint64 highest = std::max(binding.value(QLatin1StringView("left")).toInteger(),
                                    binding.value(QLatin1StringView("right")).toInteger());
    const qint64 channels =
        entry.value(QLatin1StringView("preferredFormat")).toObject().value(QLatin1StringView("channels")).toInteger();
    return entry.value(QLatin1StringView("supportsEngineFormat")).toBool() && channels > highest;
}

} // namespace zolv::engine
