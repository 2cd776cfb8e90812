#pragma once

#include "platform/host/timing/services.h"

#include <cstdint>

namespace zolv::engine::selftest {

// One monitor handover scenario on a fixture engine of its own (handover_fixture.h), without any
// device or engine thread: the settings command that switches the monitor to the live mix, the
// marker drained and published, the boundary packet and what the scenario injects there. Prints its
// result line ("MONITOR_HANDOVER_PROTOCOL ..."), or at a failed step "MONITOR_HANDOVER_PROTOCOL_FAILURE
// rate=.. exclusive=.. scenario=.. stage=.." on standard error; true when it passed. Scenarios:
//  0 plain soft handover (also at 44100 and 96000 Hz, and exclusive)  1 flush before the acknowledgement
//  2 flush after it   3 the boundary packet's release fails   4 the lane runs dry inside the packet
//  5 stop request after it   6 as 0 after a long steady state, with a stale marker before the fresh one
//  7 the marker mailbox already full   8 the outcome mailbox already full   9, 10 the marker held back
//    while the lane runs nearly dry (a partial packet takes it, an empty one does not)
// 11 the lane runs dry inside the packet, the path recovers and acknowledges later
// 12 ownership latched after it   13 the path's owner closed after it   14 a new owner token after it
// 15 as 0 on a 1024-frame buffer   16 the engine stopping when the next command is sent
// 17 a switch that also moves the master level (a hard change).
bool runMonitorHandoverProtocolScenario(platform::host::Services &services, std::uint32_t rate, bool exclusive,
                                        std::uint32_t scenario);

} // namespace zolv::engine::selftest
