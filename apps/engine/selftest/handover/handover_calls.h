#pragma once

#include "platform/host/timing/services.h"

#include <cstdint>
#include <span>

namespace zolv::engine::selftest {

// One call of the monitor handover group: a protocol scenario at a rate, shared or exclusive.
struct HandoverCall {
    std::uint32_t rate = 48000;
    bool exclusive = false;
    std::uint32_t scenario = 0;
};

// The group's protocol calls in their fixed order.
std::span<const HandoverCall> handoverProtocolCalls();

// The group on `services`: the fixed line, then every call of `calls` in order, whatever the
// earlier ones returned; a failed call fails the group with its check number after the last.
bool runHandoverCalls(platform::host::Services &services, std::span<const HandoverCall> calls);

// The group's fixed first line.
inline constexpr const char *kMonitorHandoverLine =
    "MONITOR_HANDOVER_C2 source13376 native2max integer2911yes2912no invalid-zero-extreme-rejected default256-unchanged";

} // namespace zolv::engine::selftest
