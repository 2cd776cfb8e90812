/*
 * Picks the server's stereo null sinks out of a device list and pairs each with the source that
 * records it.
 */
#include "platform/host/pulse/virtual_devices/pulse_virtual_sinks.h"

namespace zolv::platform::host {

namespace {

constexpr std::uint16_t kStereoChannels = 2;

} // namespace

bool isVirtualStereoSink(const PulseDevice &device)
{
    return device.isSink && device.nullSink && device.endpoint.channels == kStereoChannels && device.facts.bus.empty()
        && device.facts.zolvSlot.empty() && !device.monitorName.empty();
}

std::vector<PulseVirtualSink> findPulseVirtualSinks(const std::vector<PulseDevice> &devices)
{
    std::vector<PulseVirtualSink> found;
    for (const PulseDevice &device : devices) {
        if (!isVirtualStereoSink(device))
            continue;
        const std::u16string monitor = pulseEndpointId(false, device.monitorName);
        // The source must match both by the id built from the monitor name and by its loopback
        // link. A sink whose monitor is not in the list is therefore left out.
        for (const PulseDevice &source : devices)
            if (!source.isSink && source.endpoint.id == monitor && source.endpoint.loopbackOf == device.endpoint.id)
                found.push_back({device.endpoint.id, monitor});
    }
    return found;
}

} // namespace zolv::platform::host
