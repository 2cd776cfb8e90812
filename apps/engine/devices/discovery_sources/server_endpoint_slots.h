#pragma once

#include "apps/engine/devices/discovery/device_discovery_sources.h"

// The system's own virtual endpoint slots on the desktop's sound server, where no endpoint service
// runs: the slots are what the platform adapters' slot discovery finds in the server's endpoint
// catalog (the slot's source under the own virtual audio device), and the service counts as
// available while it finds any. A slot's endpoint id is its source's ("pulse:source:<name>"), the
// form in which discovery lists the source as an input, so that what records a slot is recognised
// among the inputs.
//
// Thread use: the thread that runs the discovery pass, with the sound server's catalog installed
// as the host system's.

namespace zolv::engine {

class ServerEndpointSlots final : public VirtualEndpointService
{
public:
    bool serviceAvailable() const override;
    std::array<QString, kVirtualEndpointSlotCount> slotEndpointIds() const override;
};

} // namespace zolv::engine
