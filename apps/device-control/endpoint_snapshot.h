#pragma once

#include <QString>

namespace zolv::devicecontrol {

struct DeviceControlRun;

// What one endpoint's topology leads to, for the cable vendor's device.
struct EndpointTopologyIdentity {
    QString endpointId;
    QString instanceId; // the owning root device, in the letter case the installer reports
    QString reference;  // the topology filter's reference string
    bool capture = false;
    bool vbCable = false;
};

// `default-state`: the default endpoint of each flow and role.
int printDefaultState(DeviceControlRun &run);
// `endpoint-state`: the endpoints of one root device of the run's kind with their slots.
int printEndpointSnapshot(DeviceControlRun &run, const QString &instanceId);
int printVbCableEndpointSnapshot(DeviceControlRun &run, const QString &instanceId);
// 0, 1 or -1: the cable slot of a resolved identity.
int vbCableTopologySlot(const EndpointTopologyIdentity &identity);

} // namespace zolv::devicecontrol
