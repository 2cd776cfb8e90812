/*
 * Brings the device inventory to one working device by looking at its state and doing the least
 * that state needs. The cable goes through ensureVbCable first, which settles vendor-installed,
 * duplicate and running devices and leaves a single stopped one to commonRepair; the other kind
 * starts in commonRepair directly. Creation is handed back to createRootDevice. Devices are
 * counted again after removals, because earlier counts no longer hold, and a pending restart ends
 * the work early with its own exit code.
 */
#include "apps/device-control/devices/root_device_ensure.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/devices/device_readiness.h"
#include "apps/device-control/devices/driver_staging.h"
#include "apps/device-control/devices/duplicate_devices.h"
#include "apps/device-control/devices/root_device_creation.h"
#include "apps/device-control/endpoint_readiness.h"
#include "apps/device-control/managed_devices.h"
#include "apps/device-control/registry/cable_registry_names.h"

#include <optional>

namespace zolv::devicecontrol {

namespace {

using namespace platform::host;

int createWithRights(DeviceControlRun &run, const QString &fullInfPath)
{
    if (!run.isAdministrator())
        return administratorRefusal(run);
    // The count is passed as 0, which makes createRootDevice register a new node. With Ensure it
    // works create-only and prints the JSON receipt.
    return createRootDevice(run, DeviceChange::Ensure, 0, fullInfPath, {});
}

// The cable's endpoint naming, then the readiness wait; the wait's result.
int nameAndVerify(DeviceControlRun &run)
{
    if (!applyVbCableRegistryNames(run))
        throw DeviceOperationFailure{kDevicePropertyMissing};
    return waitForVbCableEndpointsReady(run);
}

// Duplicates go; nullopt when that leaves one device, else the exit code.
std::optional<int> consolidate(DeviceControlRun &run, bool &needReboot)
{
    int removed = 0;
    // `removed` is needed for the call only; the outcome rests on the result and on `needReboot`.
    if (!removeDuplicateDevices(run, needReboot, removed)) {
        run.console.err(QStringLiteral("Duplicate VB-CABLE devices could not be consolidated safely.\n"));
        return kExitRefused;
    }
    if (needReboot) {
        run.console.out(QStringLiteral("Duplicate VB-CABLE device cleanup requires a Windows restart.\n"));
        return kExitRestartRequired;
    }
    return std::nullopt;
}

// Both kinds; its texts name the cable for both.
int commonRepair(DeviceControlRun &run, std::uint32_t present, const QString &fullInfPath)
{
    if (present == 0)
        return createWithRights(run, fullInfPath);
    // A running device keeps its driver, even if the given package is another one. Administrator
    // rights are still required here.
    if (present == 1 && isFirstManagedDeviceRunning(run)) {
        if (!run.isAdministrator())
            return kExitNotAdministrator;
        if (run.kind->isVbCable)
            if (const int result = nameAndVerify(run))
                return result;
        run.console.out(QStringLiteral("%1 device is ready; optional endpoint display changes were checked. No driver changes were made.\n")
                            .arg(run.kind->word));
        return kExitSuccess;
    }
    if (!run.isAdministrator())
        return kExitNotAdministrator;
    bool needReboot = false;
    if (present > 1)
        if (const std::optional<int> outcome = consolidate(run, needReboot))
            return *outcome;
    // The count is taken again even when nothing was consolidated, since the device may have gone
    // since `present` was read.
    if (countManagedDevices(run) != 1) {
        run.writeDiagnostic(QStringLiteral("VB-CABLE ensure expected exactly one present device after cleanup."));
        run.console.err(QStringLiteral("VB-CABLE device inventory changed during cleanup.\n"));
        return kExitRefused;
    }
    // After consolidation the keeper may already run, and then no driver is bound again.
    if (!isFirstManagedDeviceRunning(run)) {
        std::optional<DeviceElement> device;
        for (const DeviceElement candidate : presentManagedDevices(run)) {
            // The list is read anew here, so one device is demanded once more: a second one
            // refuses, and none at all is a device failure.
            if (device) {
                run.writeDiagnostic(QStringLiteral("VB-CABLE repair found more than one present device after cleanup."));
                run.console.err(QStringLiteral("VB-CABLE device inventory changed during repair.\n"));
                return kExitRefused;
            }
            device = candidate;
        }
        if (!device) {
            run.writeDiagnostic(QStringLiteral("VB-CABLE repair could not reopen the remaining present device."));
            run.console.err(QStringLiteral("VB-CABLE device disappeared during repair.\n"));
            return kExitDeviceFailure;
        }
        // Not installed disabled, unlike a newly created cable, so the device can start without a
        // separate enable.
        stageAndBindDriver(run, *device, fullInfPath, needReboot, false);
        if (needReboot) {
            run.console.out(QStringLiteral("VB-CABLE repair requires a Windows restart.\n"));
            return kExitRestartRequired;
        }
    }
    // The wait can set `needReboot` too, and then a failed wait counts as a restart, not as a
    // device failure.
    if (!waitForDeviceReady(run, needReboot, kDeviceReadyTimeoutMs))
        return needReboot ? kExitRestartRequired : kExitDeviceFailure;
    if (run.kind->isVbCable)
        if (const int result = nameAndVerify(run))
            return result;
    run.console.out(QStringLiteral("One running VB-CABLE root device is ready; duplicate devices were removed if present.\n"));
    return kExitSuccess;
}

// The cable's states before the common repair: a vendor-installed device, duplicates, one running.
int ensureVbCable(DeviceControlRun &run, std::uint32_t present, const QString &fullInfPath)
{
    if (present == 0)
        return createWithRights(run, fullInfPath);
    if (!run.isAdministrator())
        return kExitNotAdministrator;
    // Repeats the check of runDeviceChange right before changes begin, as devices may have come
    // since.
    if (countUnmanagedCompatibleDevices(run) != 0) {
        run.writeDiagnostic(QStringLiteral("VB-CABLE identity changed during ensure; refusing to modify an unverified device."));
        run.console.err(QStringLiteral("An unmanaged VB-CABLE-compatible device is present; refusing changes that could affect other "
                                       "audio hardware.\n"));
        return kExitRefused;
    }
    const DeviceInstallation &installation = run.world->installation();
    // Must run before the consolidation below, which could otherwise uninstall a vendor's device
    // as a duplicate. With two present and one of them vendor-installed, the loop returns
    // kExitDeviceFailure and both stay.
    for (const DeviceElement device : presentManagedDevices(run)) {
        QString id;
        if (const std::uint32_t code = installation.instanceId(device, id))
            throw DeviceOperationFailure{code};
        if (isExactManagedInstanceId(id, *run.kind))
            continue;
        // Installed by the vendor's own setup: renamed when it runs alone, else left as it is.
        if (present == 1 && isFirstManagedDeviceRunning(run)) {
            run.currentStep = QStringLiteral("normalize verified vendor VB-CABLE endpoints");
            return nameAndVerify(run);
        }
        run.writeDiagnostic(QStringLiteral("Existing vendor VB-CABLE root is not uniquely running; preserved without removal or "
                                           "duplicate creation."));
        return kExitDeviceFailure;
    }
    if (present > 1) {
        bool needReboot = false;
        if (const std::optional<int> outcome = consolidate(run, needReboot))
            return *outcome;
        // commonRepair receives this fresh count, so for the cable it starts with exactly one.
        present = countManagedDevices(run);
        if (present != 1) {
            run.writeDiagnostic(QStringLiteral("VB-CABLE ensure could not retain exactly one managed device."));
            return kExitRefused;
        }
    }
    // Covers the single device as well as the keeper left by consolidation; a running one only
    // gets its names refreshed.
    if (isFirstManagedDeviceRunning(run)) {
        run.currentStep = QStringLiteral("refresh verified VB-CABLE display names");
        return nameAndVerify(run);
    }
    return commonRepair(run, present, fullInfPath);
}

} // namespace

int ensureRootDevice(DeviceControlRun &run, std::uint32_t present, const QString &fullInfPath)
{
    return run.kind->isVbCable ? ensureVbCable(run, present, fullInfPath) : commonRepair(run, present, fullInfPath);
}

} // namespace zolv::devicecontrol
