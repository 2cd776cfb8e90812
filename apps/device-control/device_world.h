#pragma once

#include "platform/host/audio/endpoint_catalog.h"
#include "platform/host/devices/device_installation.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace zolv::devicecontrol {

// What the device-control program asks of the machine it runs on. Every call answers with the
// Windows error code the commands branch on (0 for success), never with a bare failure.
class DeviceWorld
{
public:
    virtual ~DeviceWorld() = default;

    // The desktop's sound server stands in for the device installer: no driver packages exist.
    virtual bool isSoundServer() const = 0;
    // Whether the caller may change devices.
    virtual std::uint32_t isAdministrator(bool *member) const = 0;
    // The INF folder of the system directory, where published packages live.
    virtual QString windowsInfFolder() const = 0;
    // The catalog signature check of an INF (0 verified, else the trust failure's code).
    virtual std::uint32_t verifyInfSignature(const QString &fullPath) const = 0;
    // The device installer's inventory, read by openInstallation first where reading it can fail
    // (0, or the code with its text).
    virtual std::uint32_t openInstallation(QString *text) { (void)text; return 0; }
    virtual const platform::host::DeviceInstallation &installation() const = 0;
    // The audio endpoints and the filter devices behind their topology connectors; null where the
    // world cannot list them yet.
    virtual platform::host::EndpointEnumerator *endpointEnumerator() = 0;
    // The default endpoint of a flow (0 render, 1 capture) and role: 0, or 0x80070490 when there is
    // none, or the failure's code.
    virtual std::uint32_t defaultEndpoint(int flow, int role, QString &id) = 0;
};

// The simulated machine a world description names: its "endpoints", "filters" and "deviceNodes"
// (as the platform facts read them; the first endpoint of a flow marked "isDefault" is its default
// for every role), "administrator" (bool), "windowsInfFolder" (path), "trustedCatalogs" (SHA-256 of the
// catalogs it trusts, hexadecimal), "failCalls" (call name to the error code it fails with:
// "isAdministrator", "verifyInfSignature", "listDevices") and "enumerationFailure" ({"at": index,
// "code": code}). Null with the reason when the description cannot be read.
std::unique_ptr<DeviceWorld> simulatedDeviceWorld(const QString &descriptionPath, QString *error);
// The desktop's sound server.
std::unique_ptr<DeviceWorld> soundServerDeviceWorld();

} // namespace zolv::devicecontrol
