/*
 * Each answer comes from a fresh run of the platform's slot discovery, so nothing is remembered
 * between calls, and two calls can differ when the server's catalog changes between them.
 */
#include "apps/engine/devices/discovery_sources/server_endpoint_slots.h"

#include "platform/adapters/transport/endpoint_discovery.h"

#include <algorithm>

namespace zolv::engine {

std::array<QString, kVirtualEndpointSlotCount> ServerEndpointSlots::slotEndpointIds() const
{
    platform::DiscoveredIds endpointIds;
    platform::DiscoveredIds topologyIds;
    // The discovery call takes both arrays; only the endpoint ids are used here.
    platform::discoverSlots(endpointIds, topologyIds);
    std::array<QString, kVirtualEndpointSlotCount> ids;
    for (int slot = 0; slot < kVirtualEndpointSlotCount; ++slot)
        ids[std::size_t(slot)] = QString::fromStdU16String(endpointIds[std::size_t(slot)]);
    return ids;
}

bool ServerEndpointSlots::serviceAvailable() const
{
    const auto ids = slotEndpointIds();
    return std::any_of(ids.begin(), ids.end(), [](const QString &id) { return !id.isEmpty(); });
}

} // namespace zolv::engine
