/*
 * Reduces several present managed devices to one. It first takes a snapshot of instance ids and
 * running states, picks the keeper from it, then reopens the others by id and uninstalls them one
 * at a time. A final recount confirms the result unless a restart cut the work short.
 */
#include "apps/device-control/devices/duplicate_devices.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/managed_devices.h"
#include "platform/host/devices/device_setup.h"

#include <vector>

namespace zolv::devicecontrol {

namespace {

using namespace platform::host;

struct ManagedEntry {
    QString instanceId;
    bool running = false;
};

std::vector<ManagedEntry> managedEntries(const DeviceControlRun &run)
{
    const DeviceInstallation &installation = run.world->installation();
    std::vector<ManagedEntry> entries;
    for (const DeviceElement device : presentManagedDevices(run)) {
        ManagedEntry entry;
        if (const std::uint32_t code = installation.instanceId(device, entry.instanceId))
            throw DeviceOperationFailure{code};
        std::uint32_t flags = 0, problem = 0;
        // A failing status query does not throw; its code goes to isRunningByFlags together with
        // the flags.
        const std::uint32_t result = installation.status(device, flags, problem);
        entry.running = isRunningByFlags(result, flags);
        entries.push_back(entry);
    }
    return entries;
}

} // namespace

bool removeDuplicateDevices(DeviceControlRun &run, bool &needReboot, int &removed)
{
    const std::vector<ManagedEntry> entries = managedEntries(run);
    if (entries.size() < 2)
        return true;
    // Points into `entries`, which must stay unchanged while it is used. With A stopped, B running
    // and C stopped, B is kept and A and C go.
    const ManagedEntry *keeper = &entries.front();
    for (const ManagedEntry &entry : entries)
        if (entry.running) {
            keeper = &entry;
            break;
        }
    const DeviceInstallation &installation = run.world->installation();
    for (const ManagedEntry &entry : entries) {
        if (entry.instanceId.compare(keeper->instanceId, Qt::CaseInsensitive) == 0)
            continue;
        DeviceElement device;
        std::uint32_t code = installation.openDevice(entry.instanceId, device);
        // The id was read earlier, so the reopened element must prove again that it is managed
        // before it is uninstalled.
        if (code == 0 && !isManagedDevice(run, device))
            code = kDeviceInvalidData;
        bool restart = false;
        if (code == 0)
            code = run.setup().uninstallDevice(device, restart);
        if (code != 0) {
            run.writeDiagnostic(QStringLiteral("Duplicate VB-CABLE cleanup failed; Win32 error=%1.").arg(unsignedDecimal(code)));
            return false;
        }
        removed += 1;
        // A restart ends the loop before the recount, so later duplicates may still be present
        // although the result is true.
        needReboot = restart;
        if (needReboot)
            return true;
    }
    const std::uint32_t remaining = countManagedDevices(run);
    if (remaining != 1) {
        run.writeDiagnostic(QStringLiteral("Duplicate VB-CABLE cleanup did not leave one present device; remaining=%1.")
                                .arg(unsignedDecimal(remaining)));
        return false;
    }
    return true;
}

} // namespace zolv::devicecontrol
