/*
 * Answers what an audio start asks about endpoints from a device inventory held by pointer, which
 * may be null. The two binding checks wrap that inventory and a lookup into facts for the free
 * functions of the same name, while the channel count searches its entries directly. Virtual slot
 * outputs come from optional callbacks, and an unset callback means that there is no answer.
 */
#include "apps/engine/device_work/inventory_start_services.h"

#include "apps/engine/bindings/input_binding_validation.h"
#include "apps/engine/bindings/monitor_route_validation.h"
#include "apps/engine/bindings/output_binding_plan.h"
#include "apps/engine/device_work/session_transport.h"

#include "core/session/document/session_validation.h"

namespace zolv::engine {

bool InventoryStartServices::validateMonitorRoutes(const QJsonArray &inputs, const QJsonArray &outputs,
                                                   const QJsonObject &document, const QJsonObject &preview,
                                                   QString &error, const SessionTransport *transport)
{
    MonitorRouteFacts facts{m_inventory ? *m_inventory : QJsonObject(), slotEndpointInUse};
    // A given transport replaces the lookup of the one in use, so a plan can be checked against a
    // transport that is not yet current. The lambda holds a bare pointer, which is enough because
    // the facts live only for this call.
    if (transport)
        facts.slotEndpointId = [transport](int slot) { return transport->slotEndpointId(std::uint32_t(slot)); };
    return zolv::engine::validateMonitorRoutes(facts, inputs, outputs, document, preview, error);
}

bool InventoryStartServices::wireEffectSlots(const QJsonObject &document, session::GraphSpec &graph, QString &error)
{
    return session::validateSessionDocument(document, graph, error);
}

bool InventoryStartServices::validateInputBindings(const QJsonArray &inputs, const QJsonObject &document,
                                                   std::vector<InputBinding> &claims, QString &error)
{
    const InputBindingFacts facts{m_inventory ? *m_inventory : QJsonObject(),
                                  [this](const QString &endpointId) { return endpointChannelCount(endpointId, true); }};
    return zolv::engine::validateInputBindings(facts, inputs, document, claims, error);
}

QJsonObject InventoryStartServices::entryOf(const QString &endpointId, bool input) const
{
    if (!m_inventory)
        return {};
    const QJsonArray list = m_inventory->value(input ? QLatin1StringView("inputs") : QLatin1StringView("outputs")).toArray();
    // The first entry with the id wins. A miss returns an empty object, from which callers read
    // zero channels.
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
    // The first positive count wins: a preferredFormat of 0 channels and an engineFormat of 8 give
    // 8.
    for (const char *format : {"preferredFormat", "engineFormat"}) {
        const int channels = entry.value(QLatin1StringView(format)).toObject().value(QLatin1StringView("channels")).toInt(0);
        if (channels > 0)
            return channels;
    }
    return entry.value(QLatin1StringView("channels")).toInt(0);
}

bool InventoryStartServices::outputLacksRecordingEndpoint(const QString &endpointId) const
{
    return m_inventory && zolv::engine::outputLacksRecordingEndpoint(*m_inventory, endpointId);
}

} // namespace zolv::engine

namespace zolv::engine {

std::optional<QString> InventoryStartServices::virtualSlotOutput(int slot) const
{
    // No value means that slots are not played through ordinary outputs; an empty string from the
    // callback means that this slot's output is absent.
    if (!slotOutput)
        return std::nullopt;
    return slotOutput(slot);
}

std::optional<StartServices::SlotOutputs> InventoryStartServices::virtualSlotOutputs() const
{
    if (slotOutputs)
        return slotOutputs();
    // The base version asks virtualSlotOutput slot by slot, so it still ends up at slotOutput.
    return StartServices::virtualSlotOutputs();
}

} // namespace zolv::engine
