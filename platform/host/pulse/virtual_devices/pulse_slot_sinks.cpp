/*
 * Picks, for each slot, the one sink that the slot's source records through its monitor, and
 * collects the system's own sinks besides. The overload for endpoint devices runs the same search
 * on the live connection's list.
 */
#include "platform/host/pulse/virtual_devices/pulse_slot_sinks.h"

#include "platform/host/pulse/endpoints/pulse_device_nodes.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

#include <algorithm>

namespace zolv::platform::host {

namespace {

bool isOwnSink(const PulseDevice &device)
{
    return device.isSink && device.nullSink && zolvSlotIndex(device.facts.zolvSlot) >= 0;
}

} // namespace

PulseSlotSinks findPulseSlotSinks(const std::vector<PulseDevice> &devices)
{
    PulseSlotSinks found;
    std::array<int, kZolvSlotCount> fits{};
    for (const PulseDevice &sink : devices) {
        if (!isOwnSink(sink))
            continue;
        // Recorded before the source check, so a sink without a matching source is still known as
        // the system's own.
        found.ownSinks.push_back(sink.endpoint.id);
        const int slot = zolvSlotIndex(sink.facts.zolvSlot);
        const bool feedsItsSource = std::any_of(devices.begin(), devices.end(), [&](const PulseDevice &source) {
            return isZolvSlotSource(source) && zolvSlotIndex(source.facts.zolvSlot) == slot
                && !sink.monitorName.empty() && source.facts.masterDevice == sink.monitorName;
        });
        if (!feedsItsSource)
            continue;
        ++fits[std::size_t(slot)];
        found.slotSinks[std::size_t(slot)] = sink.endpoint.id;
    }
    // With two fitting sinks the later id has overwritten the earlier, so the slot is emptied
    // instead of depending on list order; both remain in ownSinks.
    for (int slot = 0; slot < kZolvSlotCount; ++slot)
        if (fits[std::size_t(slot)] != 1)
            found.slotSinks[std::size_t(slot)].clear();
    return found;
}

PulseSlotSinks findPulseSlotSinks(PulseEndpointDevices &devices)
{
    if (!devices.connected())
        return {};
    const std::shared_ptr<PulseConnection> connection = devices.liveConnection();
    // The connection pointer is tested as well, so a null one gives an empty result.
    return connection ? findPulseSlotSinks(connection->devices()) : PulseSlotSinks();
}

} // namespace zolv::platform::host
