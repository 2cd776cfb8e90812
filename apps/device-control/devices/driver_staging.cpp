/*
 * Binds one driver package to one device element, and takes a freshly registered element away
 * again when that fails. Binding copies the INF to the driver store, narrows the element's driver
 * search to the published copy and installs the single match. Failures leave as
 * DeviceOperationFailure, on which createRootDevice calls the rollback.
 */
#include "apps/device-control/devices/driver_staging.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/windows_codes.h"
#include "platform/host/devices/device_setup.h"

namespace zolv::devicecontrol {

namespace {

using namespace platform::host;

constexpr qsizetype kMaxPath = 260; // with its NUL

} // namespace

void stageAndBindDriver(DeviceControlRun &run, DeviceElement element, const QString &fullInfPath, bool &needReboot,
                        bool installDisabled)
{
    DeviceSetup &setup = run.setup();
    QString published;
    failOnError(setup.copyOemInf(fullInfPath, published));
    DeviceInstallParams params;
    failOnError(setup.installParams(element, params));
    // The flags are changed on the values just read, so that the element's other settings survive.
    params.flags &= ~kInstallCompatFromClass;
    params.flags |= kInstallEnumSingleInf;
    if (installDisabled)
        params.flags |= kInstallDisabled;
    params.flagsEx &= ~kInstallExDriverListFromUrl;
    params.flagsEx |= kInstallExAllowExcludedDrivers;
    // The path needs room for its NUL: 259 characters pass, 260 throw.
    if (published.size() >= kMaxPath)
        throw DeviceOperationFailure{kDeviceBufferTooSmall};
    params.driverPath = published;
    failOnError(setup.setInstallParams(element, params));
    failOnError(setup.buildDriverList(element));
    // The list goes on every path.
    struct ListRelease {
        DeviceSetup &setup;
        DeviceElement element;
        ~ListRelease() { setup.releaseDriverList(element); }
    } release{setup, element};
    failOnError(setup.driverAt(element, 0));
    // Index 1 has to report the end of the list. Success here means a second match, and choosing
    // between two is refused.
    const std::uint32_t second = setup.driverAt(element, 1);
    if (second == 0)
        throw DeviceOperationFailure{windows_codes::kInvalidData};
    if (second != kDeviceListEnd)
        throw DeviceOperationFailure{second};
    bool restart = false;
    failOnError(setup.installDevice(element, restart));
    // A true that the caller brought along is kept.
    needReboot = needReboot || restart;
}

void rollbackCreatedDevice(DeviceControlRun &run, bool createdThisRun, DeviceElement element)
{
    if (!createdThisRun)
        return;
    // Printed, not thrown, so that createRootDevice can still pass on the failure that led here.
    if (const std::uint32_t code = run.setup().callClassInstaller(ClassInstallFunction::Remove, element))
        run.console.err(QStringLiteral("Rollback of the new root device failed: %1\n").arg(unsignedDecimal(code)));
}

} // namespace zolv::devicecontrol
