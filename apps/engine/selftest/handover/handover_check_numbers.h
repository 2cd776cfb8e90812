#pragma once

// The check numbers of the handover and time-out groups (43 to 45).

namespace zolv::engine::selftest::check {

// Group 43: the monitor handover calls.
inline constexpr int kHandoverProtocolCalls = 4302;

} // namespace zolv::engine::selftest::check
