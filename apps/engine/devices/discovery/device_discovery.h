#pragma once

#include "apps/engine/devices/discovery/device_discovery_sources.h"
#include "apps/engine/devices/discovery/endpoint_roles.h"

#include <QJsonObject>

#include <optional>

// One discovery pass: the device lists, the native facts and the own virtual endpoint slots merged
// into the device inventory {"inputs", "outputs", "endpointService"[, "systemIngress"]}. The pass
// keeps no state, opens no stream and never fails: every problem yields a thinner inventory. It
// may run on a pool thread or on the main thread.

namespace zolv::engine {

// facts: the native facts to use as given (possibly empty); without them the pass gathers them
// from sources.facts.
QJsonObject discoverDevices(const DeviceDiscoverySources &sources,
                            const std::optional<EndpointRoles> &facts = std::nullopt);

// The inventory's id of a device: the standard, padded Base64 of its raw id bytes, read as Latin-1.
QString inventoryDeviceId(const QByteArray &rawId);

// {"inputs": [], "outputs": [], "endpointService": false}
QJsonObject emptyDeviceInventory();

// The first of the eight engine format candidates (48 then 44.1 kHz, float then 16-bit, stereo
// then mono) that the device accepts; the all-zero format when none.
DeviceFormat chooseEngineFormat(const ListedAudioDevice &device);

// {"sampleRate", "channels", "sampleFormat"}
QJsonObject describeAudioFormat(const DeviceFormat &format);

struct LinkedEndpoint {
    bool found = false;
    QString recordingEndpointNativeId;
    bool multichannel = false;
};

// Whether the endpoint is a virtual cable of the wanted direction, and for a render side the
// recording side it is linked to (only when that side is listed exactly once among inputIds).
LinkedEndpoint findLinkedEndpoint(const EndpointRoles &facts, const QList<QByteArray> &inputIds,
                                  std::u16string_view id, bool capture);

// The installer's record of the system-ingress device; valid only when its root and ingress
// endpoint each match exactly one native fact.
struct SystemIngressOwnership {
    bool valid = false;
    QString root;
    QString ingress;
};

SystemIngressOwnership readSystemIngressOwnership(const QString &programFolder, const EndpointRoles &facts);

} // namespace zolv::engine
