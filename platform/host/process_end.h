#pragma once

namespace zolv::platform::host {

// Ends the process at once with the exit code: the C output streams are flushed, then no destructor,
// exit handler or Qt clean-up runs.
[[noreturn]] void endProcessNow(int exitCode);

} // namespace zolv::platform::host
