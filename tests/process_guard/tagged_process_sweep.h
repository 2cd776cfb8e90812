#pragma once

// Ends the processes a guarded test left behind. Every process a test starts inherits the test's
// tag in its environment, also one started detached (its parent is then the system's first
// process), so the environment, not the parent chain, says what the test started.

#include <string>

namespace zolv::testing {

// The environment variable that carries a guarded test's tag.
inline constexpr char kGuardTagVariable[] = "ZOLV_TEST_GUARD_TAG";

// Sends SIGKILL to every process other than this one whose environment holds `entry`
// ("NAME=value"); returns how many it signalled.
int killTaggedProcesses(const std::string &entry);

// Kills until a pass finds none (a process being ended may just have started another), at most
// `passes` passes; false when some were still there after the last.
bool sweepTaggedProcesses(const std::string &entry, int passes);

} // namespace zolv::testing
