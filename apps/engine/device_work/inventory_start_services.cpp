#include "apps/engine/device_work/inventory_start_services.h"

#include "apps/engine/routing/virtual_endpoint_loop.h"
#include "core/session/graph/graph_spec.h"
#include "platform/adapters/transport/endpoint_discovery.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/session_validation.h"

namespace zolv::engine {

bool InventoryStartServices::validateMonitorRoutes(const QJsonArray &inputs, const QJsonArray &outputs,
                                                   const QJsonObject &document, const QJsonObject &, QString &error)
{
    session::GraphSpec graph;
    if (!session::validateSessionDocument(document, graph, error))
        return false;
    // A slot is recorded by the endpoint its inventory entry names.
    const auto slotRecording = [this](int slot) {
        return entryOf(platform::liveSlotName(slot), false).value(QLatin1StringView("nativeId")).toString();
    };
    if (virtualEndpointLoop(inputs, outputs, graph, m_inventory ? *m_inventory : QJsonObject(), slotRecording)) {
        error = virtualEndpointLoopRefusal();
        return false;
    }
    return true;
}

bool InventoryStartServices::wireEffectSlots(const QJsonObject &document, session::GraphSpec &graph, QString &error)
{
    return session::validateSessionDocument(document, graph, error);
}

bool InventoryStartServices::validateInputBindings(const QJsonArray &inputs, const QJsonObject &,
                                                   std::vector<InputBinding> &claims, QString &)
{
    claims.clear();
    for (const QJsonValue &element : inputs) {
        const QJsonObject binding = element.toObject();
        const QString sourceId = binding.value(QLatin1StringView("sourceId")).toString();
        claims.push_back(InputBinding{session::fnv1a64(sourceId),
                                      binding.value(QLatin1StringView("endpointId")).toString(),
                                      binding.value(QLatin1StringView("left")).toInt(),
                                      binding.value(QLatin1StringView("right")).toInt(1),
                                      std::uint8_t(sourceId == QLatin1StringView("source-mic") ? 1 : 0)});
    }
    return true;
}

bool InventoryStartServices::applyWorkspaceStartRequest(AudioDeviceRequest &, QString &)
{
    return true;
}

QJsonObject InventoryStartServices::entryOf(const QString &endpointId, bool input) const
{
    if (!m_inventory)
        return {};
    const QJsonArray list = m_inventory->value(input ? QLatin1StringView("inputs") : QLatin1StringView("outputs")).toArray();
    for (const QJsonValue &element : list)
        if (element.toObject().value(QLatin1StringView("id")).toString() == endpointId)
            return element.toObject();
    return {};
}

int InventoryStartServices::endpointChannelCount(const QString &endpointId, bool input) const
{
    // Discovery reports the device's own format (its mix format) and the engine's; a bare count is
    // what older inventories carried.
    const QJsonObject entry = entryOf(endpointId, input);
    for (const char *format : {"preferredFormat", "engineFormat"}) {
        const int channels = entry.value(QLatin1StringView(format)).toObject().value(QLatin1StringView("channels")).toInt(0);
        if (channels > 0)
            return channels;
    }
    return entry.value(QLatin1StringView("channels")).toInt(0);
}

bool InventoryStartServices::outputLacksRecordingEndpoint(const QString &endpointId) const
{
    return entryOf(endpointId, false).value(QLatin1StringView("recordingEndpointId")).toString().isEmpty();
}

} // namespace zolv::engine

namespace zolv::engine {

std::optional<QString> InventoryStartServices::virtualSlotOutput(int slot) const
{
    if (!slotOutput)
        return std::nullopt;
    return slotOutput(slot);
}

} // namespace zolv::engine
