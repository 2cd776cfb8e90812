#pragma once

#include <cstdint>

namespace zolv::engine::selftest {

// The analyzer thread's event wait on a session-only engine under the analyzer-wait hook, in one
// of three schedules: 0 the idle wait, the tone's spectrum, the stale result and the return to an
// empty wait, then a stop; 1 a stop while the thread is held at its first wait entry; 2 a stop
// while it is held inside its first packet. Prints its IDLE and STOP lines on standard output; a
// failed stage prints "ANALYZER_EVENT_WAIT_FAILURE schedule=N stage=..." on standard error. True
// when the run passed.
bool runAnalyzerEventWaitScenario(std::uint32_t schedule);

} // namespace zolv::engine::selftest
