#pragma once

#include "platform/host/devices/device_installation.h"

#include <QString>

namespace zolv::devicecontrol {

struct DeviceControlRun;

// Publishes the signed package in the driver store and installs its one compatible driver on
// exactly this element (disabled when asked); a restart answer sets `needReboot`. A failing call
// throws DeviceOperationFailure with its code, two compatible drivers with 13.
void stageAndBindDriver(DeviceControlRun &run, platform::host::DeviceElement element, const QString &fullInfPath,
                        bool &needReboot, bool installDisabled);
// Removes a node this run registered, so that a failed staging leaves no half-made duplicate.
void rollbackCreatedDevice(DeviceControlRun &run, bool createdThisRun, platform::host::DeviceElement element);

} // namespace zolv::devicecontrol
