/*
 * Decides whether a requested device change may go ahead and carries out creation and binding.
 * runDeviceChange counts the devices, applies the refusals and hands over to ensureRootDevice,
 * bindRootDevice or createRootDevice; the ensure path comes back to createRootDevice when no
 * device exists. `needReboot` travels through the steps, and once it is set the remaining naming,
 * start and wait steps are skipped. Refusals return an exit code, while failing device calls throw
 * DeviceOperationFailure with `run.currentStep` naming the step that createRootDevice had reached.
 */
#include "apps/device-control/devices/root_device_creation.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/devices/device_readiness.h"
#include "apps/device-control/devices/driver_staging.h"
#include "apps/device-control/devices/root_device_ensure.h"
#include "apps/device-control/endpoint_readiness.h"
#include "apps/device-control/managed_devices.h"
#include "apps/device-control/registry/cable_registry_names.h"
#include "apps/device-control/windows_codes.h"
#include "platform/host/devices/device_node_tree.h"
#include "platform/host/devices/device_setup.h"

namespace zolv::devicecontrol {

namespace {

using namespace platform::host;

constexpr std::uint32_t kNoSuchDevinst = 1167;
constexpr std::uint32_t kGenFailure = 31;

// Gives the bare JSON literals for the receipts, which insert them without quotes.
QString boolWord(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A pending restart outranks the other outcome, even a failure: a device that did not get ready
// but asked for a restart yields kExitRestartRequired.
int rebootOr(bool needReboot, int otherwise)
{
    return needReboot ? kExitRestartRequired : otherwise;
}

// Binding: the package again on the one device whose receipt the installer hands back.
int bindRootDevice(DeviceControlRun &run, std::uint32_t present, const QString &fullInfPath, const QString &instanceId,
                   const QString &oemInf)
{
    if (present != 1) {
        run.console.err(QStringLiteral("Binding requires one existing %1 device; no device created.\n").arg(run.kind->word));
        return kExitRefused;
    }
    const DeviceInstallation &installation = run.world->installation();
    DeviceElement element;
    failOnError(installation.openDevice(instanceId, element));
    const QString previous = readDeviceStringProperty(run, element, DeviceInstallProperty::DriverInfPath);
    // Both halves of the receipt must still hold, the instance id opened above and the INF bound
    // to it. If another package was bound in the meantime, nothing is touched.
    if (!isManagedDevice(run, element) || previous.compare(oemInf, Qt::CaseInsensitive) != 0) {
        run.console.err(QStringLiteral("Current device or Driver Store receipt changed; binding refused.\n"));
        return kExitRefused;
    }
    bool needReboot = false;
    stageAndBindDriver(run, element, fullInfPath, needReboot, false);
    // With a restart pending, the endpoints are neither named nor waited for, and the receipt
    // reports the restart instead.
    if (run.kind->isVbCable && !needReboot) {
        if (!applyVbCableRegistryNames(run))
            throw DeviceOperationFailure{kDevicePropertyMissing};
        // Zero means ready; another value is already the exit code to return.
        if (const int result = waitForVbCableEndpointsReady(run))
            return result;
    }
    QString bound;
    failOnError(installation.instanceId(element, bound));
    // Installing must not have changed the identity or the number of devices, so both are read
    // again before a receipt is printed.
    if (bound.compare(instanceId, Qt::CaseInsensitive) != 0 || countManagedDevices(run) != 1)
        throw DeviceOperationFailure{kDeviceInvalidData};
    const QString driverInf = readDeviceStringProperty(run, element, DeviceInstallProperty::DriverInfPath);
    const QString version = readDeviceStringProperty(run, element, DeviceInstallProperty::DriverVersion);
    if (!isPublishedOemInfName(driverInf) || version.isEmpty())
        throw DeviceOperationFailure{kDeviceInvalidData};
    // The multi-argument arg() fills the places in one pass, so a value that itself contains
    // something like %2 is not substituted again.
    run.console.out(QStringLiteral("{\"schemaVersion\":1,\"boundInstanceId\":%1,\"previousDriverInf\":%2,\"driverInf\":%3,"
                                   "\"driverVersion\":%4,\"rebootRequired\":%5}\n")
                        .arg(jsonQuote(bound), jsonQuote(previous), jsonQuote(driverInf), jsonQuote(version), boolWord(needReboot)));
    return rebootOr(needReboot, kExitSuccess);
}

// Enables the cable's node after its names are written, unless it already runs.
void startVbCable(DeviceControlRun &run, DeviceElement element, bool &needReboot)
{
    std::uint32_t flags = 0, problem = 0;
    // A status failure of whatever kind is thrown as the one code kNoSuchDevinst; the original
    // result is dropped.
    if (run.world->installation().status(element, flags, problem) != 0)
        throw DeviceOperationFailure{kNoSuchDevinst};
    // The query has already succeeded here, hence the constant 0 as its result.
    if (isRunningByFlags(0, flags))
        return;
    const std::uint32_t result = run.setup().enable(element);
    // This answer is no failure: the device comes up after the restart, and the caller then skips
    // its waits.
    if (result == kConfigRetNeedRestart) {
        needReboot = true;
    } else if (result != 0) {
        // The thrown code is the converted one, so the raw CONFIGRET is kept in the step text.
        run.currentStep = QStringLiteral("enable VB-CABLE device; CONFIGRET=") + unsignedDecimal(result);
        throw DeviceOperationFailure{configRetToWin32(result, kGenFailure)};
    }
}

} // namespace

int administratorRefusal(DeviceControlRun &run)
{
    run.console.err(QStringLiteral("Administrator rights are required.\n"));
    return kExitNotAdministrator;
}

// `present` must be 0 for the create-only changes, because `element` is filled only when a node is
// made here. Install may come with existing devices; it never uses `element` outside the rollback,
// which does nothing unless this run registered the node.
int createRootDevice(DeviceControlRun &run, DeviceChange change, std::uint32_t present, const QString &fullInfPath,
                     const QString &requestedId)
{
    // True for Create and Restore, and also for Ensure, which gets here through createWithRights.
    const bool createOnly = change != DeviceChange::Install;
    const bool restore = change == DeviceChange::Restore;
    const bool cable = run.kind->isVbCable;
    DeviceElement element;
    bool createdThisRun = false;
    if (present == 0) {
        run.currentStep = QStringLiteral("create device information set");
        DeviceSetup &setup = run.setup();
        run.currentStep = QStringLiteral("create root audio device node");
        // Restore asks for the exact former instance id. Otherwise the device name is passed with
        // the flag set, so that the id is generated from it.
        failOnError(setup.createNode(restore ? requestedId : run.kind->deviceName, !restore, element));
        if (restore) {
            QString given;
            failOnError(run.world->installation().instanceId(element, given));
            // A restored device is of use only under its old id, so a different one ends the run
            // before the node is registered.
            if (given.compare(requestedId, Qt::CaseInsensitive) != 0)
                throw DeviceOperationFailure{kDeviceInvalidData};
        }
        run.currentStep = QStringLiteral("write root audio device hardware ID");
        // Drivers are matched by hardware ID, so it has to be on the node before a driver list is
        // built or the package is installed.
        failOnError(setup.setHardwareIds(element, stringListBytes({run.kind->hardwareId})));
        run.currentStep = QStringLiteral("register root audio device node");
        failOnError(setup.callClassInstaller(ClassInstallFunction::RegisterDevice, element));
        // Set only after registration succeeded, so the rollback acts on registered nodes alone.
        createdThisRun = true;
    }
    bool needReboot = false;
    // A failure while the driver is being staged removes the node this run made.
    const auto staging = [&](const auto &step) {
        try {
            step();
        } catch (const DeviceOperationFailure &) {
            rollbackCreatedDevice(run, createdThisRun, element);
            throw;
        }
    };
    if (createOnly) {
        // Another device may have appeared since the first count. Nothing has been staged yet, so
        // the new node can simply be taken back.
        if (countManagedDevices(run) != 1) {
            run.writeDiagnostic(QStringLiteral("Present-device inventory changed during device creation."));
            rollbackCreatedDevice(run, createdThisRun, element);
            run.console.err(QStringLiteral("Device inventory changed during creation; installation refused.\n"));
            return kExitRefused;
        }
        staging([&] {
            if (cable) {
                run.currentStep = QStringLiteral("set VB-CABLE capture endpoint category name");
                writeVbCableGlobalCategoryNames(run);
            }
            run.currentStep = QStringLiteral("read root audio device install parameters");
            DeviceInstallParams params;
            failOnError(run.setup().installParams(element, params));
            // The new node may already ask for a restart. stageAndBindDriver adds its own answer
            // to this value and does not reset it.
            needReboot = (params.flags & (kInstallNeedRestart | kInstallNeedReboot)) != 0;
            run.currentStep = QStringLiteral("stage and bind signed audio driver");
            // The cable is installed disabled, so that its endpoint names can be written before
            // startVbCable enables it. Other kinds may start at once.
            stageAndBindDriver(run, element, fullInfPath, needReboot, cable);
        });
    } else {
        staging([&] {
            run.currentStep = QStringLiteral("stage signed audio driver package");
            // Takes no element: the package goes to the matching devices in general, not just to a
            // node made above.
            failOnError(run.setup().installDriver(fullInfPath, needReboot));
        });
    }
    run.currentStep = QStringLiteral("verify installed audio device count");
    if (countManagedDevices(run) != 1) {
        run.writeDiagnostic(QStringLiteral("Driver binding completed but the device inventory was not exactly one; installed node "
                                           "retained for diagnosis."));
        run.console.err(QStringLiteral("Driver installation did not expose one %1 device.\n").arg(run.kind->word));
        return kExitDeviceFailure;
    }
    // startVbCable can set `needReboot` itself, which is why the next block tests it anew.
    if (cable && createOnly && !needReboot) {
        run.currentStep = QStringLiteral("apply VB-CABLE endpoint names before verifying device start");
        if (!applyVbCableRegistryNames(run))
            throw DeviceOperationFailure{kDevicePropertyMissing};
        run.currentStep = QStringLiteral("start VB-CABLE after applying endpoint names");
        startVbCable(run, element, needReboot);
    }
    if (!needReboot) {
        run.currentStep = QStringLiteral("wait for audio device to start");
        if (!waitForDeviceReady(run, needReboot, kDeviceReadyTimeoutMs))
            return rebootOr(needReboot, kExitDeviceFailure);
    }
    // Install ends with plain text; the JSON receipt below belongs to the create-only changes.
    if (!createOnly) {
        run.console.out(needReboot ? QStringLiteral("Driver package staged; reboot required.\n")
                                   : QStringLiteral("Driver package staged and Zolv device started; verify driver version and capture "
                                                    "endpoints.\n"));
        return rebootOr(needReboot, kExitSuccess);
    }
    if (cable && !needReboot) {
        run.currentStep = QStringLiteral("verify VB-CABLE endpoint names and visibility");
        if (const int result = waitForVbCableEndpointsReady(run))
            return result;
    }
    // Also reached with a restart pending. If installing the driver asked for one, names, start
    // and waits were skipped, the receipt says "rebootRequired":true and the exit code is
    // kExitRestartRequired.
    run.currentStep = QStringLiteral("write installed device receipt");
    QString created;
    failOnError(run.world->installation().instanceId(element, created));
    if (restore && created.compare(requestedId, Qt::CaseInsensitive) != 0)
        throw DeviceOperationFailure{kDeviceInvalidData};
    run.console.out(QStringLiteral("{\"schemaVersion\":1,\"createdInstanceId\":%1,\"rebootRequired\":%2}\n")
                        .arg(jsonQuote(created), boolWord(needReboot)));
    return rebootOr(needReboot, kExitSuccess);
}

int runDeviceChange(DeviceControlRun &run, DeviceChange change, const QString &fullInfPath, const QString &instanceId,
                    const QString &oemInf)
{
    run.currentStep = QStringLiteral("enumerate existing audio devices");
    const std::uint32_t present = countManagedDevices(run);
    if (run.kind->isVbCable) {
        // Tested for the cable before rights are looked at, so an unmanaged device is reported to
        // ordinary users as well.
        if (countUnmanagedCompatibleDevices(run) != 0) {
            run.writeDiagnostic(QStringLiteral("VB-CABLE device identity or installed signed package could not be verified; no "
                                               "duplicate device was created."));
            run.console.err(QStringLiteral("An unmanaged VB-CABLE-compatible device is present; refusing installation that could "
                                           "affect other audio hardware.\n"));
            return kExitRefused;
        }
        // Returns the code without a text, and for Ensure too, ahead of the rights check in
        // createWithRights.
        if (present == 0 && !run.isAdministrator())
            return kExitNotAdministrator;
    }
    // Leaves before the general rights check because ensureRootDevice makes its own checks for
    // each state it finds.
    if (change == DeviceChange::Ensure)
        return ensureRootDevice(run, present, fullInfPath);
    if (!run.isAdministrator())
        return administratorRefusal(run);
    // Install is let through with devices present, since it updates them, and Bind needs exactly
    // one.
    if ((change == DeviceChange::Create || change == DeviceChange::Restore) && present != 0) {
        run.writeDiagnostic(QStringLiteral("Create-only operation found an existing device; no update was performed."));
        run.console.err(QStringLiteral("Create-only request found an existing %1 device; no update performed.\n").arg(run.kind->word));
        return kExitRefused;
    }
    if (change == DeviceChange::Bind)
        return bindRootDevice(run, present, fullInfPath, instanceId, oemInf);
    return createRootDevice(run, change, present, fullInfPath, instanceId);
}

} // namespace zolv::devicecontrol
