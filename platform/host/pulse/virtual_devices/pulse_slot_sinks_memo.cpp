#include "platform/host/pulse/virtual_devices/pulse_slot_sinks_memo.h"

#include "platform/host/pulse/connection/pulse_connection.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

namespace zolv::platform::host {

PulseSlotSinks PulseSlotSinksMemo::find(PulseEndpointDevices &devices)
{
    const std::shared_ptr<PulseConnection> connection = devices.connected() ? devices.liveConnection() : nullptr;
    const std::lock_guard lock(m_mutex);
    if (!connection) {
        m_connection.reset();
        m_found = false;
        return {};
    }
    // The revision before the list: a change in between leaves a newer list under an older number,
    // which the next call works out again.
    const std::uint64_t revision = connection->deviceRevision();
    if (m_found && revision == m_revision && m_connection.lock() == connection)
        return m_sinks;
    m_sinks = findPulseSlotSinks(connection->devices());
    m_connection = connection;
    m_revision = revision;
    m_found = true;
    ++m_builds;
    return m_sinks;
}

std::uint64_t PulseSlotSinksMemo::builds() const
{
    const std::lock_guard lock(m_mutex);
    return m_builds;
}

} // namespace zolv::platform::host
