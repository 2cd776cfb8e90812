#pragma once

#include "platform/host/pulse/connection/pulse_connection.h"

#include <string>
#include <vector>

namespace zolv::platform::host {

// The sound server's stereo virtual endpoints: null sinks the server makes itself (no bus facts,
// no slot marker of the system's own endpoints) with two channels. What is played to one is
// recorded from its monitor, the way a virtual cable's playback side is recorded from its other
// side.
bool isVirtualStereoSink(const PulseDevice &device);

struct PulseVirtualSink {
    std::u16string sinkId;
    std::u16string monitorId;
};

std::vector<PulseVirtualSink> findPulseVirtualSinks(const std::vector<PulseDevice> &devices);

} // namespace zolv::platform::host
