#pragma once

#include <QString>

namespace zolv::devicecontrol {

struct DeviceControlRun;

// `default-state`: the default endpoint of each flow and role.
int printDefaultState(DeviceControlRun &run);
// `endpoint-state`: the endpoints of one root device of the run's kind with their slots.
int printEndpointSnapshot(DeviceControlRun &run, const QString &instanceId);
int printVbCableEndpointSnapshot(DeviceControlRun &run, const QString &instanceId);

} // namespace zolv::devicecontrol
