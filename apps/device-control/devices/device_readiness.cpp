/*
 * Waits for a managed device to start by polling its state against the world's clock, so a
 * simulated clock governs the waiting too. A cable device stuck in failed start gets one restart
 * along the way. When time runs out, the state of each present managed device goes into a single
 * diagnostic and the devices are left in place.
 */
#include "apps/device-control/devices/device_readiness.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/managed_devices.h"
#include "platform/host/devices/device_node_tree.h"
#include "platform/host/devices/device_setup.h"
#include "platform/host/timing/clock.h"

namespace zolv::devicecontrol {

namespace {

using namespace platform::host;

// With the 15000 ms time-out the restart comes at the first poll from 2000 ms on, leaving up to
// about 13 seconds for it to work. A time-out of 2000 ms or less never gets that far.
constexpr quint64 kRecoveryAfterMs = 2000;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr std::uint32_t kFailedStart = 10;

// The one-time restart of a cable device this program made that is in failed start: false when it
// asks for a Windows restart.
bool recoverFailedStart(DeviceControlRun &run, bool &needReboot)
{
    // True means "keep waiting" throughout this function, also when there is nothing to restart or
    // the restart failed; the time-out then decides.
    const std::optional<DeviceElement> device = findManagedDevice(run);
    if (!device)
        return true;
    const DeviceInstallation &installation = run.world->installation();
    QString id;
    std::uint32_t flags = 0, problem = 0;
    // All conditions must hold: an exact instance id of this kind, a readable status, the problem
    // flag, and problem 10. The flag is tested as well because the problem number means something
    // only when it is set.
    if (installation.instanceId(*device, id) != 0 || !isExactManagedInstanceId(id, *run.kind)
        || installation.status(*device, flags, problem) != 0 || (flags & kDeviceNodeHasProblem) == 0 || problem != kFailedStart)
        return true;
    DeviceSetup &setup = run.setup();
    // The parameters have to be stored on the device first, because the class installer call reads
    // them from there.
    std::uint32_t code = setup.setPropertyChangeParams(*device, {kPropertyChangeRestart, kScopeConfigSpecific, 0});
    if (code == 0)
        code = setup.callClassInstaller(ClassInstallFunction::PropertyChange, *device);
    if (code != 0) {
        run.writeDiagnostic(QStringLiteral("One-time failed-start recovery failed; Win32=%1").arg(unsignedDecimal(code)));
        return true;
    }
    DeviceInstallParams params;
    // The installer reports a needed restart through these flags and not through its return code,
    // so a successful call still has to be checked.
    if (setup.installParams(*device, params) == 0 && (params.flags & (kInstallNeedReboot | kInstallNeedRestart)) != 0) {
        needReboot = true;
        return false;
    }
    return true;
}

} // namespace

bool waitForDeviceReady(DeviceControlRun &run, bool &needReboot, int timeoutMs)
{
    Clock &clock = run.world->clock();
    const quint64 start = clock.tickCount64();
    bool recoveryTried = false;
    // The state is tested before each sleep, so a device that already runs returns without delay.
    while (clock.tickCount64() - start < quint64(timeoutMs)) {
        if (isFirstManagedDeviceRunning(run))
            return true;
        if (!recoveryTried && clock.tickCount64() - start >= kRecoveryAfterMs) {
            // Set before the attempt, so a failed restart is not repeated at every poll.
            recoveryTried = true;
            if (run.kind->isVbCable && !recoverFailedStart(run, needReboot))
                return false;
        }
        clock.sleepFor(kPollInterval);
    }
    QString text = QStringLiteral("Audio driver was installed but did not become ready within %1 ms during %2; retained for repair "
                                  "instead of creating a duplicate.")
                       .arg(QString::number(timeoutMs), run.currentStep);
    const DeviceInstallation &installation = run.world->installation();
    std::vector<DeviceElement> devices;
    installation.listDevices(true, devices); // an enumeration error ends the list where it stopped
    for (const DeviceElement device : devices) {
        if (!isManagedDevice(run, device))
            continue;
        QString id;
        // The result is not checked: a device whose id cannot be read is still listed, with an
        // empty instance and its status code.
        installation.instanceId(device, id);
        std::uint32_t flags = 0, problem = 0;
        const std::uint32_t result = installation.status(device, flags, problem);
        text += QStringLiteral(" instance=%1 CONFIGRET=%2 flags=%3 problem=%4")
                    .arg(id, unsignedDecimal(result), unsignedDecimal(flags), unsignedDecimal(problem));
    }
    run.writeDiagnostic(text);
    return false;
}

} // namespace zolv::devicecontrol
