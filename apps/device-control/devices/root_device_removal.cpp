/*
 * Uninstalls the single present managed device and afterwards the driver package it used. The
 * package name is read from the device while it still exists, and it must pass the checks on
 * published names, for the cable also on INF content, before the package is deleted. Missing
 * rights, duplicates or a receipt that names another instance stop the run before anything is
 * removed. Once the device is gone, trouble with the package is reported in text and does not turn
 * the exit code into a failure.
 */
#include "apps/device-control/devices/root_device_removal.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/devices/root_device_creation.h"
#include "apps/device-control/driver_package.h"
#include "apps/device-control/managed_devices.h"
#include "apps/device-control/registry/cable_registry_names.h"
#include "platform/host/devices/device_setup.h"

#include <optional>

namespace zolv::devicecontrol {

namespace {

using namespace platform::host;

// The present managed device that the count saw. (The first managed device of the list of all
// devices could be a phantom left from an earlier install, whose removal would leave the present
// device behind.)
DeviceElement firstPresentManagedDevice(const DeviceControlRun &run)
{
    std::vector<DeviceElement> devices;
    // A listing error matters only if no managed device was found among the listed ones. An
    // error-free listing without a match throws kDeviceListEnd.
    const std::uint32_t code = run.world->installation().listDevices(true, devices);
    for (const DeviceElement device : devices)
        if (isManagedDevice(run, device))
            return device;
    throw DeviceOperationFailure{code != 0 ? code : kDeviceListEnd};
}

// The package's removal after its device's: newer systems' call first, then the older one.
bool removePackage(DeviceControlRun &run, const QString &oemInf, bool &restart)
{
    DeviceSetup &setup = run.setup();
    bool removed = false;
    const QString folder = run.world->windowsInfFolder();
    // Without the newer call or a known INF folder, the work starts with the older call below,
    // which takes the bare INF name and reports no restart.
    if (setup.hasUninstallDriver() && !folder.isEmpty()) {
        const std::uint32_t code = setup.uninstallDriver(folder + QLatin1Char('/') + oemInf, restart);
        removed = code == 0;
        if (!removed)
            run.writeDiagnostic(QStringLiteral("DiUninstallDriverW failed after device removal; Win32 error=%1.").arg(unsignedDecimal(code)));
    }
    // Also the second attempt after the newer call failed, so one removal can write two
    // diagnostics.
    if (!removed) {
        const std::uint32_t code = setup.uninstallOemInf(oemInf);
        removed = code == 0;
        if (!removed)
            run.writeDiagnostic(QStringLiteral("SetupUninstallOEMInfW failed after device removal; Win32 error=%1.").arg(unsignedDecimal(code)));
    }
    return removed;
}

} // namespace

int removeRootDevice(DeviceControlRun &run, const QString &receiptInstanceId)
{
    if (!run.isAdministrator())
        return administratorRefusal(run);
    const QString &word = run.kind->word;
    const std::uint32_t present = countManagedDevices(run);
    // An absent device counts as success, so removal can be repeated. The cable's factory names
    // are restored here too, in case an earlier run did not get that far.
    if (present == 0) {
        if (run.kind->isVbCable) {
            restoreVbCableFactoryCategoryNames(run);
            run.console.out(QStringLiteral("VB-CABLE root device is already absent; no active device required removal.\n"));
        } else {
            run.console.out(QStringLiteral("%1 root audio device is already absent.\n").arg(word));
        }
        return kExitSuccess;
    }
    if (present > 1) {
        run.console.err(QStringLiteral("Duplicate %1 devices found; refusing removal.\n").arg(word));
        return kExitRefused;
    }
    const DeviceElement device = firstPresentManagedDevice(run);
    // Without a receipt id, the one present device is removed whatever its instance id.
    if (!receiptInstanceId.isEmpty()) {
        QString id;
        if (const std::uint32_t code = run.world->installation().instanceId(device, id))
            throw DeviceOperationFailure{code};
        if (id.compare(receiptInstanceId, Qt::CaseInsensitive) != 0) {
            run.console.err(QStringLiteral("Installed %1 instance differs from the transaction receipt; no device removed.\n").arg(word));
            return kExitRefused;
        }
    }
    // Read before the uninstall, because the property goes with the device. If it cannot be read,
    // the name stays empty and the package is left in place.
    QString oemInf;
    try {
        oemInf = readDeviceStringProperty(run, device, DeviceInstallProperty::DriverInfPath);
    } catch (const DeviceOperationFailure &) {
        oemInf.clear(); // the device goes all the same
    }
    bool deviceRestart = false;
    if (const std::uint32_t code = run.setup().uninstallDevice(device, deviceRestart))
        throw DeviceOperationFailure{code};
    // The names are put back only when the recount finds no managed device, as one still present
    // would go on using them.
    if (run.kind->isVbCable && countManagedDevices(run) == 0)
        restoreVbCableFactoryCategoryNames(run);
    // Evaluated before removePackage, since isVbCableOemInf opens the published INF that the
    // removal deletes.
    const bool removable = !oemInf.isEmpty() && isPublishedOemInfName(oemInf)
        && (!run.kind->isVbCable || isVbCableOemInf(oemInf, *run.kind, *run.world));
    if (!removable) {
        run.console.out(word + (deviceRestart ? QStringLiteral(" device removal needs reboot.\n") : QStringLiteral(" root audio device removed.\n")));
        return deviceRestart ? kExitRestartRequired : kExitSuccess;
    }
    bool packageRestart = false;
    const bool packageRemoved = removePackage(run, oemInf, packageRestart);
    // Either half can ask for the restart: a device answer of false and a package answer of true
    // still give kExitRestartRequired.
    const bool restart = deviceRestart || packageRestart;
    if (restart)
        run.console.out(word + QStringLiteral(" device and driver package removal needs reboot.\n"));
    else if (packageRemoved)
        run.console.out(word + QStringLiteral(" root audio device and driver package removed.\n"));
    else
        run.console.out(word + QStringLiteral(" root audio device removed; driver package cleanup did not complete.\n"));
    return restart ? kExitRestartRequired : kExitSuccess;
}

} // namespace zolv::devicecontrol
