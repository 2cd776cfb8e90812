#pragma once

#include "platform/host/pulse/connection/pulse_connection.h"
#include "platform/host/pulse/virtual_devices/pulse_virtual_audio_device.h"

#include <array>
#include <string>
#include <vector>

namespace zolv::platform::host {

class PulseEndpointDevices;

// The sinks the engine plays the system's own virtual endpoint slots into. A sink belongs to the
// system when it is a null sink that carries the slot marker; it is a slot's sink when, in
// addition, its monitor is the master of that slot's source (the endpoint recording programs
// list), so a sink that merely has a Zolv name, or a marker without its source, plays no slot.
struct PulseSlotSinks {
    // Per slot (live, mix2 … mix5) the sink's endpoint id; empty when none, or more than one, fits.
    std::array<std::u16string, kZolvSlotCount> slotSinks;
    // Every sink of the system's own, whole slots or not: none of them is an ordinary output.
    std::vector<std::u16string> ownSinks;
};

PulseSlotSinks findPulseSlotSinks(const std::vector<PulseDevice> &devices);
// From the server's device list as the live connection holds it; empty when no server is connected
// (this never waits for one).
PulseSlotSinks findPulseSlotSinks(PulseEndpointDevices &devices);

} // namespace zolv::platform::host
