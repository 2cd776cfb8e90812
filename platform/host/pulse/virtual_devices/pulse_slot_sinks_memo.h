#pragma once

#include "platform/host/pulse/virtual_devices/pulse_slot_sinks.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace zolv::platform::host {

class PulseConnection;
class PulseEndpointDevices;

// findPulseSlotSinks over the live connection's device list, worked out again only when the
// server told of a device change since (the connection's device revision) or the connection is
// another one. The engine asks for the slot sinks on every state push; the list changes rarely.
//
// Thread use: any thread but a real-time one (it locks and allocates).
class PulseSlotSinksMemo
{
public:
    PulseSlotSinks find(PulseEndpointDevices &devices);
    // How often the sinks were worked out.
    std::uint64_t builds() const;

private:
    mutable std::mutex m_mutex;
    std::weak_ptr<PulseConnection> m_connection;
    std::uint64_t m_revision = 0;
    bool m_found = false;
    PulseSlotSinks m_sinks;
    std::uint64_t m_builds = 0;
};

} // namespace zolv::platform::host
