#pragma once

namespace zolv::engine::selftest {

// The exclusive handover precondition on a stand-alone exclusive path of 144-frame packets: a flush
// requested before any audio arrived goes out as two whole silent packets, completed without a
// device reset, and the next packet carries the audio. Prints "MONITOR_HANDOVER_PRECONDITION
// entrance=Exclusive name=whole-packet-hard-two-silent-then-normal passed=.. ..."; true when passed
// (a failed set-up returns false without a line).
bool runMonitorHandoverPreconditionScenario();

} // namespace zolv::engine::selftest
