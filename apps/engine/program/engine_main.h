#pragma once

namespace zolv::engine {

// The engine program: guardian, one-shot, self-test and server modes selected by the command line.
// Returns the process exit code (0 to 3).
int engineMain(int argc, char **argv);

// The guardian mode on the endpoints ZOLV_AUDIO_HOST names (the engine that starts a guardian hands
// its own choice down), for an application that exists already.
int guardianMain();

} // namespace zolv::engine
