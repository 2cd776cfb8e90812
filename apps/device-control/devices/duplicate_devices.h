#pragma once

namespace zolv::devicecontrol {

struct DeviceControlRun;

// Keeps one managed device (the first running one, else the first) and uninstalls the others in
// enumeration order, stopping at the first removal that asks for a restart (`needReboot` set). True
// when one is left or a restart is pending; false with its diagnostic otherwise (removals made stay).
bool removeDuplicateDevices(DeviceControlRun &run, bool &needReboot, int &removed);

} // namespace zolv::devicecontrol
