#pragma once

namespace zolv::devicecontrol {

struct DeviceControlRun;

// `inspect`: the kind word and the number of present managed devices.
int printManagedDeviceCount(DeviceControlRun &run);
// `inspect --json`: every managed device the installer knows, present or not, with its status and
// bound driver package, as one document written once everything is read.
int printDeviceInventoryJson(DeviceControlRun &run);

} // namespace zolv::devicecontrol
