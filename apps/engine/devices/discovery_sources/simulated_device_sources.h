#pragma once

#include "apps/engine/devices/discovery/device_discovery_sources.h"
#include "platform/host/audio/sim_world/sim_endpoint.h"

#include <QJsonObject>

#include <vector>

// Discovery's sources taken from the simulated audio world: the device lists and native facts
// come from the endpoints' descriptions (their "facts"), the virtual endpoint service from the
// world description's "endpointService" {"available": bool, "slots": [five ids]}. Only active
// endpoints are listed and described. Immutable once built; any thread.

namespace zolv::engine {

class SimulatedDeviceSources final : public AudioDeviceList, public NativeEndpointFacts, public VirtualEndpointService
{
public:
    SimulatedDeviceSources(std::vector<platform::host::SimEndpoint> endpoints, bool serviceAvailable,
                           std::array<QString, kVirtualEndpointSlotCount> slotEndpointIds);

    // From a world description {"endpoints": [...], "endpointService": {...}}; false with error
    // when an endpoint is malformed.
    static bool fromWorldDescription(const QJsonObject &description, std::unique_ptr<SimulatedDeviceSources> &sources,
                                     QString *error);

    // All three interfaces over this world, with the given program folder.
    DeviceDiscoverySources sources(const QString &programFolder) const;

    QList<ListedAudioDevice> audioInputs() const override;
    QList<ListedAudioDevice> audioOutputs() const override;
    EndpointRoles endpointRoles() const override;
    bool serviceAvailable() const override { return m_serviceAvailable; }
    std::array<QString, kVirtualEndpointSlotCount> slotEndpointIds() const override { return m_slotEndpointIds; }

private:
    QList<ListedAudioDevice> listed(platform::host::SimFlow flow) const;

    std::vector<platform::host::SimEndpoint> m_endpoints;
    bool m_serviceAvailable;
    std::array<QString, kVirtualEndpointSlotCount> m_slotEndpointIds;
};

} // namespace zolv::engine
