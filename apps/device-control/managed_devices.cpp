#include "apps/device-control/managed_devices.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/driver_package.h"
#include "platform/host/devices/device_node_tree.h"

namespace zolv::devicecontrol {

namespace {

using platform::host::DeviceElement;
using platform::host::DeviceInstallProperty;

constexpr std::uint32_t kHardwareIdBytes = 2048;
constexpr std::uint32_t kDriverInfBytes = 520;
constexpr std::uint32_t kDuplicateName = 52;
constexpr std::uint32_t kDeviceHasProblem = platform::host::kDeviceNodeHasProblem;
const QUuid kMediaClass = QUuid::fromString(QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}"));

const platform::host::DeviceInstallation &installation(const DeviceControlRun &run)
{
    return run.world->installation();
}

std::vector<DeviceElement> listOrFail(const DeviceControlRun &run, bool presentOnly)
{
    std::vector<DeviceElement> devices;
    if (const std::uint32_t code = installation(run).listDevices(presentOnly, devices))
        throw DeviceOperationFailure{code};
    return devices;
}

// A stored string: UTF-16 units with the terminating NUL dropped.
QString storedText(const QByteArray &bytes)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2 - 1);
}

} // namespace

bool isRunningStrict(std::uint32_t result, std::uint32_t flags, std::uint32_t problem)
{
    return result == 0 && (flags & platform::host::kDeviceStarted) != 0 && problem == 0;
}

bool isRunningByFlags(std::uint32_t result, std::uint32_t flags)
{
    return result == 0 && (flags & (platform::host::kDeviceStarted | kDeviceHasProblem)) == platform::host::kDeviceStarted;
}

bool hasKindHardwareId(const DeviceControlRun &run, DeviceElement device)
{
    QUuid setupClass;
    if (installation(run).setupClass(device, setupClass) != 0 || setupClass != kMediaClass)
        return false;
    std::uint32_t type = 0;
    QByteArray bytes;
    const std::uint32_t code = installation(run).hardwareIds(device, kHardwareIdBytes, type, bytes);
    if (code == platform::host::kDeviceInvalidData)
        return false;
    if (code != 0)
        throw DeviceOperationFailure{code};
    if (type != platform::host::kDevicePropertyStringList)
        return false;
    if (bytes.size() % 2 != 0 || bytes.size() < 4 || !bytes.endsWith(QByteArray(4, '\0')))
        throw DeviceOperationFailure{platform::host::kDeviceInvalidData};
    return platform::host::stringListHolds(bytes, run.kind->hardwareId);
}

bool isManagedDevice(const DeviceControlRun &run, DeviceElement device)
{
    if (!hasKindHardwareId(run, device))
        return false;
    if (!run.kind->isVbCable)
        return true;
    QString id;
    if (installation(run).instanceId(device, id) != 0)
        return false;
    if (isExactManagedInstanceId(id, *run.kind))
        return true;
    return run.vbCableEnsureMode && isVerifiedVendorVbCable(run, device);
}

bool isVerifiedVendorVbCable(const DeviceControlRun &run, DeviceElement device)
{
    if (!run.kind->isVbCable || !hasKindHardwareId(run, device))
        return false;
    QString id;
    if (installation(run).instanceId(device, id) != 0 || !isRootInstanceId(id))
        return false;
    std::uint32_t type = 0, required = 0;
    QByteArray bytes;
    if (installation(run).property(device, DeviceInstallProperty::DriverInfPath, kDriverInfBytes, type, bytes, required) != 0
        || type != platform::host::kDevicePropertyString || bytes.size() < 2 || bytes.size() % 2 != 0)
        return false;
    const QString inf = storedText(bytes);
    if (!isPublishedOemInfName(inf) || run.world->windowsInfFolder().isEmpty())
        return false;
    const QString path = run.world->windowsInfFolder() + QLatin1Char('/') + inf;
    return infDescribesExpectedPackage(path, *run.kind) && run.world->verifyInfSignature(path) == 0;
}

std::vector<DeviceElement> presentManagedDevices(const DeviceControlRun &run)
{
    std::vector<DeviceElement> managed;
    for (const DeviceElement device : listOrFail(run, true))
        if (isManagedDevice(run, device))
            managed.push_back(device);
    return managed;
}

std::uint32_t countManagedDevices(const DeviceControlRun &run)
{
    std::uint32_t count = 0;
    for (const DeviceElement device : listOrFail(run, true))
        count += isManagedDevice(run, device) ? 1 : 0;
    return count;
}

bool isFirstManagedDeviceRunning(const DeviceControlRun &run)
{
    for (const DeviceElement device : listOrFail(run, true)) {
        if (!isManagedDevice(run, device))
            continue;
        std::uint32_t flags = 0, problem = 0;
        const std::uint32_t result = installation(run).status(device, flags, problem);
        return isRunningStrict(result, flags, problem);
    }
    return false;
}

std::optional<DeviceElement> findManagedDevice(const DeviceControlRun &run)
{
    std::optional<DeviceElement> found;
    for (const DeviceElement device : listOrFail(run, true)) {
        if (!isManagedDevice(run, device))
            continue;
        if (found)
            throw DeviceOperationFailure{kDuplicateName};
        found = device;
    }
    return found;
}

std::uint32_t countUnmanagedCompatibleDevices(const DeviceControlRun &run)
{
    if (!run.kind->isVbCable)
        return 0;
    std::uint32_t count = 0;
    for (const DeviceElement device : listOrFail(run, true))
        count += hasKindHardwareId(run, device) && !isManagedDevice(run, device) ? 1 : 0;
    return count;
}

QString readDeviceStringProperty(const DeviceControlRun &run, DeviceElement device, DeviceInstallProperty key)
{
    std::uint32_t type = 0, required = 0;
    QByteArray bytes;
    std::uint32_t code = installation(run).property(device, key, 0, type, bytes, required);
    if (code == platform::host::kDevicePropertyMissing)
        return {};
    if (code != platform::host::kDeviceBufferTooSmall && code != 0)
        throw DeviceOperationFailure{code};
    if (code == platform::host::kDeviceBufferTooSmall) {
        if (type != platform::host::kDevicePropertyString || required < 2 || required % 2 != 0)
            throw DeviceOperationFailure{platform::host::kDeviceInvalidData};
        code = installation(run).property(device, key, required, type, bytes, required);
        if (code != 0)
            throw DeviceOperationFailure{code};
    }
    if (type != platform::host::kDevicePropertyString || bytes.size() < 2 || bytes.size() % 2 != 0
        || bytes.at(bytes.size() - 1) != '\0' || bytes.at(bytes.size() - 2) != '\0')
        throw DeviceOperationFailure{platform::host::kDeviceInvalidData};
    return storedText(bytes);
}

} // namespace zolv::devicecontrol
