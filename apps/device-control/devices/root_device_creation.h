#pragma once

#include <QString>

#include <cstdint>

namespace zolv::devicecontrol {

struct DeviceControlRun;

// The commands that change the device inventory after the package checks.
enum class DeviceChange : std::uint8_t { Install, Create, Restore, Ensure, Bind };

// The common start of every changing command: the inventory, the cable's unmanaged-device refusal,
// the rights, the create-only refusal; then creation, binding or `ensure`. The exit code.
int runDeviceChange(DeviceControlRun &run, DeviceChange change, const QString &fullInfPath, const QString &instanceId,
                    const QString &oemInf);
// Standard error's "Administrator rights are required." and exit code 3.
int administratorRefusal(DeviceControlRun &run);
// Creation: a new root node when none is present (`install` updates every matching device instead),
// its driver staged and bound, started, the receipt printed.
int createRootDevice(DeviceControlRun &run, DeviceChange change, std::uint32_t present, const QString &fullInfPath,
                     const QString &requestedId);

} // namespace zolv::devicecontrol
