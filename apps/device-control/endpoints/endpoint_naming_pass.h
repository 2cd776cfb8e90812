#pragma once

#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/audio/interfaces/endpoint_policy.h"
#include "platform/host/devices/device_installation.h"
#include "platform/host/devices/device_setup.h"
#include "platform/host/devices/system_registry.h"

#include <QString>

#include <functional>
#include <vector>

namespace zolv::platform::host {
class Clock;
}

namespace zolv::devicecontrol::endpoints {

// What the pass asks of the machine; a missing enumerator or policy ends a pass as its creation
// failing would.
struct EndpointNamingServices {
    platform::host::EndpointEnumerator *enumerator = nullptr;
    platform::host::EndpointPolicy *policy = nullptr;
    const platform::host::DeviceInstallation *installation = nullptr;
    platform::host::DeviceSetup *setup = nullptr;
    platform::host::SystemRegistry *registry = nullptr;
    platform::host::Clock *clock = nullptr;
    // The default render endpoint of a role: S_OK, or 0x80070490 when there is none.
    std::function<platform::host::HRESULT(std::uint32_t role, std::u16string &id)> defaultRender;
};

// One endpoint that proved to be the cable's; only the inventory step makes them, and only they
// are ever written.
struct VerifiedEndpoint {
    QString endpointId;
    bool capture = false;
    std::uint32_t formFactor = 10; // unknown when unreadable
};

// The cable's verification-and-naming pass: its endpoints visible, active, present and shown under
// the product's names. The number of verified endpoints (2 or 3) when all are ready, else -1 with
// the reason in `sink` where there is one. `recovery` lets the pass restart the device once: it is
// set when the restart starts; without it (the desktop's call) the device is never restarted and
// only inactive endpoints are made visible.
int prepareVbCableEndpoints(const EndpointNamingServices &services, QString *sink, bool *recovery);

// Writes one name property through the policy, else through the endpoint's registry key.
bool writeEndpointDisplayProperty(const EndpointNamingServices &services, const VerifiedEndpoint &endpoint,
                                  const platform::host::EndpointPropertyKey &key, const QString &value, QString *sink);
// The registry form of that write: the key opened past its access control when it refuses, the
// two backup privileges enabled only around that open.
bool writeMmDeviceProperty(const EndpointNamingServices &services, const VerifiedEndpoint &endpoint,
                           const platform::host::EndpointPropertyKey &key, const QString &value, QString *sink);
bool verifyEndpointDisplayNames(platform::host::AudioEndpoint &endpoint, const QString &expected, QString *sink);
// The one-time restart of the cable device with its render defaults put back.
bool recoverVbCableDevice(const EndpointNamingServices &services, const QString &instanceId, const QString &factoryRenderId,
                          QString *sink);
bool restoreEndpointVisibility(const EndpointNamingServices &services, const std::vector<VerifiedEndpoint> &verified,
                               bool everyEndpoint, QString *sink);
bool allEndpointsActiveAndPresent(const EndpointNamingServices &services, const std::vector<VerifiedEndpoint> &verified);
bool hasAudioEndpointDevNode(const EndpointNamingServices &services, platform::host::AudioEndpoint &endpoint,
                             const QString &endpointId, bool mustBePresent);
bool isAudioEndpointDevNode(const EndpointNamingServices &services, bool mustBePresent, const QString &instanceId);
bool enablePrivilege(platform::host::SystemRegistry &registry, const QString &name);
// The expected shown name of a verified endpoint.
QString expectedDisplayName(const VerifiedEndpoint &endpoint);

} // namespace zolv::devicecontrol::endpoints
