/*
 * Reports the managed devices of the run's kind, either as one count line or as a JSON object with
 * one entry per device. The JSON report collects its entries first and prints only after the whole
 * listing has succeeded, so a failure yields an exception for the common failure path and no
 * partial output.
 */
#include "apps/device-control/device_inventory_report.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/managed_devices.h"
#include "platform/host/devices/device_node_tree.h"

#include <QStringList>

namespace zolv::devicecontrol {

int printManagedDeviceCount(DeviceControlRun &run)
{
    const std::uint32_t count = countManagedDevices(run);
    run.console.out(QStringLiteral("%1 root audio devices: %2\n").arg(run.kind->word, unsignedDecimal(count)));
    return kExitSuccess;
}

int printDeviceInventoryJson(DeviceControlRun &run)
{
    using platform::host::DeviceElement;
    using platform::host::DeviceInstallProperty;
    const platform::host::DeviceInstallation &installation = run.world->installation();
    std::vector<DeviceElement> devices;
    // The code is kept and judged after the loop, so the devices listed so far are still examined,
    // and a failure on one of them is thrown ahead of the listing's own.
    const std::uint32_t listed = installation.listDevices(false, devices);
    QStringList objects;
    for (const DeviceElement device : devices) {
        if (!isManagedDevice(run, device))
            continue;
        QString id;
        if (const std::uint32_t code = installation.instanceId(device, id))
            throw DeviceOperationFailure{code};
        std::uint32_t flags = 0, problem = 0;
        // Unlike a failed ID query, a failed status query does not end the report: the entry
        // carries the code in `statusResult`, sets `statusAvailable` to false and shows flags and
        // problem as 0.
        const std::uint32_t result = installation.status(device, flags, problem);
        if (result != 0)
            flags = problem = 0;
        const bool hasProblem = (flags & platform::host::kDeviceNodeHasProblem) != 0;
        const QString version = readDeviceStringProperty(run, device, DeviceInstallProperty::DriverVersion);
        const QString inf = readDeviceStringProperty(run, device, DeviceInstallProperty::DriverInfPath);
        // All eight values go into one `arg()` call, so a percent sign in an ID or a version
        // cannot be taken for a placeholder.
        objects << QStringLiteral("{\"instanceId\":%1,\"running\":%2,\"statusAvailable\":%3,\"statusResult\":%4,"
                                  "\"statusFlags\":%5,\"problemCode\":%6,\"driverVersion\":%7,\"driverInf\":%8}")
                       .arg(jsonQuote(id), isRunningByFlags(result, flags) ? QStringLiteral("true") : QStringLiteral("false"),
                            result == 0 ? QStringLiteral("true") : QStringLiteral("false"), unsignedDecimal(result),
                            unsignedDecimal(flags), unsignedDecimal(hasProblem ? problem : 0), jsonQuote(version), jsonQuote(inf));
    }
    // The listing's own failure (creating it, or an enumeration error before its end).
    if (listed != 0)
        throw DeviceOperationFailure{listed};
    // The count covers managed devices only; with none the line is
    // `{"deviceCount":0,"devices":[]}` and the run still succeeds.
    run.console.out(QStringLiteral("{\"deviceCount\":%1,\"devices\":[%2]}\n")
                        .arg(unsignedDecimal(std::uint32_t(objects.size())), objects.join(QLatin1Char(','))));
    return kExitSuccess;
}

} // namespace zolv::devicecontrol
