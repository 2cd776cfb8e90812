#pragma once

#include "platform/host/pulse/connection/pulse_connection.h"

#include <QUuid>

#include <string>
#include <vector>

namespace zolv::platform::host {

// The device-node chain the endpoint identity helpers walk, drawn from what the sound server tells
// of a device's hardware (its bus, vendor and product, serial, bus path, Bluetooth address):
//   endpoint  "SWD\MMDEVAPI\<endpoint id>"                      (audio endpoint class)
//   USB       "USB\VID_vvvv&PID_pppp\<serial>" under the host controller of its bus path
//   PCI       "PCI\VEN_vvvv&DEV_dddd\<address>"
//   Bluetooth "BTHENUM\<address>" with a container id made from the address, under its adapter
//   others    "ACPI\<BUS>\<bus path>"
//   a device the server makes itself (null sink, remap, …): "ROOT\MEDIA\<server name>"
// Equal facts give equal nodes, so the two sides of one headset share their device node.
struct PulseDeviceNode {
    std::u16string id;
    std::u16string parentId; // empty: a root
    QUuid deviceClass;
    QUuid container; // null: none stored
};

// The endpoint's own node first, then its parents up to a root.
std::vector<PulseDeviceNode> pulseDeviceNodes(const PulseDevice &device);
// A source of a slot of the system's own virtual audio device: its node hangs under that device.
bool isZolvSlotSource(const PulseDevice &device);
// The id of the node right above the endpoint's (the device the endpoint belongs to).
std::u16string pulseMediaNodeId(const PulseDevice &device);

// Device classes and the audio interface category by value, as the identity helpers compare them.
extern const QUuid kPulseMediaClass;
extern const QUuid kPulseAudioEndpointClass;
extern const QUuid kPulseAudioInterfaceCategory;

} // namespace zolv::platform::host
