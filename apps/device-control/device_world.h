#pragma once

#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/audio/interfaces/endpoint_policy.h"
#include "platform/host/devices/device_installation.h"
#include "platform/host/devices/device_setup.h"
#include "platform/host/devices/system_registry.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace zolv::platform::host {
class Clock;
}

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

    // What changes devices, the registry and endpoint names: null where the world has none (the
    // sound server changes its own objects instead).
    virtual platform::host::DeviceSetup *setup() { return nullptr; }
    virtual platform::host::SystemRegistry *registry() { return nullptr; }
    virtual platform::host::EndpointPolicy *policy() { return nullptr; }
    // The clock the program's waits run on.
    virtual platform::host::Clock &clock();
    // Keeps what the run changed for the next run (0, or the code with its text).
    virtual std::uint32_t persist(QString *text) { (void)text; return 0; }
};

// The simulated machine a world description names: its "endpoints", "filters" and "deviceNodes"
// (as the platform facts read them; the first endpoint of a flow marked "isDefault" is its default
// for every role), "administrator" (bool), "windowsInfFolder" (path), "trustedCatalogs" (SHA-256 of the
// catalogs it trusts, hexadecimal), "failCalls" (call name to the error code it fails with:
// "isAdministrator", "verifyInfSignature", "listDevices" and the installer's) and "enumerationFailure"
// ({"at": index, "code": code}); the installer's behaviour (SimInstallerBehaviour), "registry" and
// "token" (SimSystemRegistry), "roleDefaults" ({"render": [three ids], "capture": [...]}) and
// "policyFailures" ("setProperty", "setDefault", "setVisibility" to an HRESULT). The description is
// locked (a lock file beside it) from here until the world is gone, and persist writes the machine
// back to it atomically. Waits run on `clock` (the real one when null). Null with the reason when
// the description cannot be read or locked.
std::unique_ptr<DeviceWorld> simulatedDeviceWorld(const QString &descriptionPath, QString *error,
                                                  platform::host::Clock *clock = nullptr);
// The desktop's sound server.
std::unique_ptr<DeviceWorld> soundServerDeviceWorld();

} // namespace zolv::devicecontrol
