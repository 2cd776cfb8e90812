#pragma once

#include "platform/host/devices/device_installation.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace zolv::platform::host {

// The device installer's changing calls, as the device-control program makes them: root nodes made
// and registered, install parameters, a driver list built from one INF, the driver store, binding,
// enabling and removal. Every call answers with the Windows code (or, where noted, the
// configuration manager's result) its callers branch on; 0 is success.
//
// Thread use: the thread that runs the device command.

enum class ClassInstallFunction : std::uint8_t { RegisterDevice, Remove, PropertyChange };

// Install parameter flags the program reads and changes.
inline constexpr std::uint32_t kInstallNeedRestart = 0x00000080;
inline constexpr std::uint32_t kInstallNeedReboot = 0x00000100;
inline constexpr std::uint32_t kInstallEnumSingleInf = 0x00010000;
inline constexpr std::uint32_t kInstallDisabled = 0x00040000;
inline constexpr std::uint32_t kInstallCompatFromClass = 0x00080000;
inline constexpr std::uint32_t kInstallExAllowExcludedDrivers = 0x00000800;
inline constexpr std::uint32_t kInstallExDriverListFromUrl = 0x00200000;

// Configuration manager results.
inline constexpr std::uint32_t kConfigRetNeedRestart = 0x22;

struct DeviceInstallParams {
    std::uint32_t flags = 0;
    std::uint32_t flagsEx = 0;
    QString driverPath;
};

// A property-change request's parameters (state change, scope, hardware profile).
struct PropertyChangeParams {
    std::uint32_t stateChange = 0;
    std::uint32_t scope = 0;
    std::uint32_t hardwareProfile = 0;
};
inline constexpr std::uint32_t kPropertyChangeRestart = 3; // DICS_PROPCHANGE
inline constexpr std::uint32_t kScopeConfigSpecific = 2;   // DICS_FLAG_CONFIGSPECIFIC

// The Win32 code of a configuration manager result (CM_MapCrToWin32Err), `otherwise` for results
// without one.
std::uint32_t configRetToWin32(std::uint32_t result, std::uint32_t otherwise);

class DeviceSetup
{
public:
    virtual ~DeviceSetup() = default;

    // A new MEDIA element that the inventory does not list until it is registered. With
    // `generateId` the name is a device name and the id becomes "ROOT\<NAME>\" and four digits;
    // without, the name is the whole instance id.
    virtual std::uint32_t createNode(const QString &name, bool generateId, DeviceElement &element) = 0;
    virtual std::uint32_t setHardwareIds(DeviceElement element, const QByteArray &multiString) = 0;
    virtual std::uint32_t callClassInstaller(ClassInstallFunction function, DeviceElement element) = 0;
    virtual std::uint32_t setPropertyChangeParams(DeviceElement element, const PropertyChangeParams &params) = 0;
    virtual std::uint32_t installParams(DeviceElement element, DeviceInstallParams &params) = 0;
    virtual std::uint32_t setInstallParams(DeviceElement element, const DeviceInstallParams &params) = 0;
    // Publishes the INF and its catalog in the driver store; the published INF's full path.
    virtual std::uint32_t copyOemInf(const QString &infPath, QString &publishedPath) = 0;
    // The compatible drivers of the element from the INF its install parameters name.
    virtual std::uint32_t buildDriverList(DeviceElement element) = 0;
    // 0 when driver `index` exists, kDeviceListEnd past the last one, else the failure's code.
    virtual std::uint32_t driverAt(DeviceElement element, std::uint32_t index) = 0;
    virtual void releaseDriverList(DeviceElement element) = 0;
    // Installs driver 0 of the list on the element.
    virtual std::uint32_t installDevice(DeviceElement element, bool &needReboot) = 0;
    // Stages a package and installs it on every present device it matches.
    virtual std::uint32_t installDriver(const QString &infPath, bool &needReboot) = 0;
    virtual std::uint32_t uninstallDevice(DeviceElement element, bool &needReboot) = 0;
    // Whether the library offers the package removal of newer systems.
    virtual bool hasUninstallDriver() const = 0;
    virtual std::uint32_t uninstallDriver(const QString &publishedInfPath, bool &needReboot) = 0;
    virtual std::uint32_t uninstallOemInf(const QString &oemInfName) = 0;
    // Configuration manager calls: their CONFIGRET.
    virtual std::uint32_t enable(DeviceElement element) = 0;
    virtual std::uint32_t setFriendlyName(DeviceElement element, const QString &name) = 0;
    // The registry path (under the local machine) of the element's driver key.
    virtual std::uint32_t driverKey(DeviceElement element, QString &path) = 0;
    // A node of any class by instance id (present ones only, or phantoms too): false when absent.
    virtual bool locateNode(const QString &instanceId, bool presentOnly, DeviceElement &element) const = 0;
};

} // namespace zolv::platform::host
