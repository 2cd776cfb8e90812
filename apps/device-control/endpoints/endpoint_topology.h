#pragma once

#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/devices/device_installation.h"

#include <QString>

namespace zolv::devicecontrol::endpoints {

// What one endpoint's topology leads to, for the cable vendor's device.
struct EndpointTopologyIdentity {
    QString endpointId;
    QString instanceId; // the owning root device, in the letter case the installer reports
    QString reference;  // the topology filter's reference string
    bool capture = false;
    bool vbCable = false;
};

// Follows the endpoint's topology connector to its filter and the root device that owns it; never
// fails: an endpoint that cannot be followed comes back without the cable flag. The connected id
// goes to `topologyId` when given.
EndpointTopologyIdentity resolveEndpointTopology(const platform::host::DeviceInstallation &installation,
                                                 platform::host::EndpointEnumerator &enumerator,
                                                 platform::host::AudioEndpoint &endpoint, const QString &endpointId,
                                                 bool capture, QString *topologyId);
// A wide-string property that is not empty and ends within `limit` characters.
bool readBoundedStringProperty(platform::host::AudioEndpoint &object, platform::host::EndpointProperty key, qsizetype limit,
                               QString &text);
// 0 (render on the Out1 topology), 1 (capture on In1) or -1.
int vbCableTopologySlot(const EndpointTopologyIdentity &identity);
// The cable's slot of a reference string and flow (0 render, 1 capture), without regard to ASCII
// case, or -1.
int vbCableSlotForTopology(const QString &reference, int flow);
QString vbCableOut1Topology();
QString vbCableIn1Topology();

} // namespace zolv::devicecontrol::endpoints
