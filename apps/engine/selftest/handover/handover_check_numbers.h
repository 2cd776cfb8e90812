#pragma once

// The check numbers of the handover and time-out groups (43 to 45).

namespace zolv::engine::selftest::check {

// Group 43: the monitor handover calls.
inline constexpr int kHandoverPrecondition = 4301;
inline constexpr int kHandoverProtocolCalls = 4302;

// Group 44: the positive-result binding time-out.
inline constexpr int kTimeoutIsolated = 4401;
inline constexpr int kTimeoutAuthority = 4402;
inline constexpr int kTimeoutStart = 4403;
inline constexpr int kTimeoutGraph = 4404;
inline constexpr int kTimeoutPlan = 4408;
inline constexpr int kTimeoutRefused = 4405;
inline constexpr int kTimeoutFault = 4406;
inline constexpr int kTimeoutCleanup = 4407;

// Group 45: the control time-out owner cases; a case's check is 4501 + its place in the table.
inline constexpr int kOwnerCasesIsolated = 4500;
inline constexpr int kOwnerCaseFirst = 4501;

} // namespace zolv::engine::selftest::check
