#pragma once

#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/devices/device_node_tree.h"

#include <QUuid>

#include <string>
#include <string_view>
#include <vector>

// The physical device behind an endpoint, named by walking the device-node tree upwards: the USB
// device ("USB\VID_xxxx&PID_yyyy\instance"), the Bluetooth container ("BT:{…}") or the PCI or ACPI
// audio controller. Equal non-empty identities mean one physical device; empty means virtual, not
// determinable or refused. The device-node tree is the installed host system's.

namespace zolv::platform {

// The form factor an endpoint reports when its driver does not say what it is.
inline constexpr std::uint32_t kUndeterminedFormFactor = 10;

std::u16string endpointHardwareIdentity(host::EndpointEnumerator *enumerator, host::AudioEndpoint *endpoint,
                                        std::u16string_view endpointId, host::EndpointFlow flow,
                                        bool allowUndeterminedFormFactor);
// For the render flow, undetermined form factors refused.
std::u16string endpointHardwareIdentityById(host::EndpointEnumerator *enumerator, std::u16string_view endpointId);
std::u16string classifyEndpointHardware(host::DeviceNode mediaNode);
// `chain`: upper-cased device ids from the audio function upwards.
std::u16string selectHardwareIdentity(const std::vector<std::u16string> &chain, std::u16string_view bluetoothIdentity);
bool devnodeHasClass(host::DeviceNode node, const QUuid &deviceClass);
bool isBluetoothDeviceId(std::u16string_view deviceId);
bool usbDeviceHasCamera(std::u16string_view hardwareIdentity);
bool endpointHasHardwareMute(host::AudioEndpoint *endpoint);
// 1: a session on it is active; 2: none is; 0: cannot be told.
int endpointHasActiveSession(host::AudioEndpoint *endpoint);

} // namespace zolv::platform
