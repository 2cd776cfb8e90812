#pragma once

#include "platform/host/devices/device_installation.h"

namespace zolv::devicecontrol {

struct DeviceControlRun;

// The cable's endpoint names in the registry: its driver names its endpoints from its pin
// categories' names, so the product's names go there (globally and under the device's driver key),
// into the wave and mixer descriptions and the node's friendly name; the factory names come back
// when the last cable device is gone. Every write does nothing for the own device kind; a hard
// failure throws DeviceOperationFailure with the step label naming the key.

void writeVbCableGlobalCategoryNames(DeviceControlRun &run);
void writeVbCableDriverKeyNames(DeviceControlRun &run, platform::host::DeviceElement device);
// Soft: a refusal only goes to the diagnostic file.
void setVbCableAdapterFriendlyName(DeviceControlRun &run, platform::host::DeviceElement device);
// Names the one present managed cable device; false when there is none.
bool applyVbCableRegistryNames(DeviceControlRun &run);
// The factory names into the global keys that exist; never creates a key.
void restoreVbCableFactoryCategoryNames(DeviceControlRun &run);

} // namespace zolv::devicecontrol
