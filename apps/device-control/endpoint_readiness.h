#pragma once

#include "apps/device-control/endpoints/endpoint_naming_pass.h"

namespace zolv::devicecontrol {

struct DeviceControlRun;
class DeviceWorld;

// The naming pass's view of a world.
endpoints::EndpointNamingServices namingServicesOf(DeviceWorld &world);

// Repeats the cable's verification-and-naming pass every 150 ms until its endpoints are ready
// (0) or 15 s have passed (5); 3 without rights. Reports only through the diagnostic file.
int waitForVbCableEndpointsReady(DeviceControlRun &run);

} // namespace zolv::devicecontrol
