#pragma once

#include "platform/host/devices/device_installation.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace zolv::devicecontrol {

struct DeviceControlRun;

// Which devices this program may touch, and the inventory questions every command asks. A failing
// installer call throws DeviceOperationFailure with its code.

// A MEDIA device whose hardware ids name the run's kind.
bool hasKindHardwareId(const DeviceControlRun &run, platform::host::DeviceElement device);
// The proof that a device is of the run's kind and this program's to manage.
bool isManagedDevice(const DeviceControlRun &run, platform::host::DeviceElement device);
// A cable device its vendor's setup installed, bound to the verified vendor package.
bool isVerifiedVendorVbCable(const DeviceControlRun &run, platform::host::DeviceElement device);
std::uint32_t countManagedDevices(const DeviceControlRun &run);
// The present managed devices in enumeration order.
std::vector<platform::host::DeviceElement> presentManagedDevices(const DeviceControlRun &run);
bool isFirstManagedDeviceRunning(const DeviceControlRun &run);
// The one present managed device, if any; a second fails with error 52.
std::optional<platform::host::DeviceElement> findManagedDevice(const DeviceControlRun &run);
std::uint32_t countUnmanagedCompatibleDevices(const DeviceControlRun &run);
// A driver property as text: empty when it does not exist.
QString readDeviceStringProperty(const DeviceControlRun &run, platform::host::DeviceElement device,
                                 platform::host::DeviceInstallProperty key);

// The two tests of running: strict (started, no problem number) and by flags (started, no problem flag).
bool isRunningStrict(std::uint32_t result, std::uint32_t flags, std::uint32_t problem);
bool isRunningByFlags(std::uint32_t result, std::uint32_t flags);

} // namespace zolv::devicecontrol
