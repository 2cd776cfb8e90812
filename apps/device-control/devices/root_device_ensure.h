#pragma once

#include <QString>

#include <cstdint>

namespace zolv::devicecontrol {

struct DeviceControlRun;

// `ensure`: ends with exactly one managed device of the kind running with the package bound (for
// the cable with its endpoint names written and verified), never a second one: a running device is
// kept, duplicates go, one that does not run is bound again, none is created; a vendor-installed
// cable is only renamed. `present` is the count of the common start. The exit code.
int ensureRootDevice(DeviceControlRun &run, std::uint32_t present, const QString &fullInfPath);

} // namespace zolv::devicecontrol
