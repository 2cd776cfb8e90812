#pragma once

#include <QString>

namespace zolv::devicecontrol {

struct DeviceControlRun;

// `remove`: uninstalls the one present managed device (only the receipt's when an instance id is
// given) and then its published package; for the cable the factory names come back once no device
// is left. The exit code.
int removeRootDevice(DeviceControlRun &run, const QString &receiptInstanceId);

} // namespace zolv::devicecontrol
