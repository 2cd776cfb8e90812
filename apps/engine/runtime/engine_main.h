#pragma once

namespace zolv::engine {

// The engine program: guardian, one-shot, self-test and server modes selected by the command line.
// Returns the process exit code (0 to 3).
int engineMain(int argc, char **argv);

} // namespace zolv::engine
