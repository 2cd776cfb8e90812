#pragma once

#include "core/audio/modules/lsp_library.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A stand-in for the DSP-module library with the same C interface, which, unlike the installed
// one, has meshes, a path port and matcher profiles, and fails where a test asks it to. Its
// modules multiply the input by their "g_out" value. Every call that changes something is
// written to a log ("create oss.limiter", "process 128", "set g_out 0.5", "reset", "path /x",
// "profile_set 2"), so that tests see the order of calls. One test thread at a time.

namespace zolv::opensource::test {

// What the fake does; FakeLspLibrary::restart() puts everything back to these values.
struct FakeLspScript {
    int failCreateAt = -1;          // the n-th creation (counted from 0) is refused
    int failProcessAt = -1;         // the n-th process call is refused
    std::string failSetId;          // setting this id is refused
    bool failReset = false;
    std::uint32_t latency = 0;
    std::int64_t tail = 0;
    std::map<std::string, float> meters;                         // meter readings after each block
    std::map<std::string, std::vector<std::vector<float>>> meshes; // rows published by every instance
    bool meshThrows = false;                                     // a mesh read throws
    int meshSecondReadDelta = 0;                                 // a copying mesh read reports this many more
    // Matcher: process calls after the path until "fprdy" reads 1 (-1: never).
    int referenceReadyAfter = 1;
    bool refusePath = false;
    bool learnVoiceProfile = true;      // blocks processed while "profile" is 1 learn profile 0
    bool learnReferenceProfile = true;  // the ready reference becomes profile 2
    bool refuseProfileSet = false;
    int profileSecondReadDelta = 0;     // a copying profile read reports this many more
    std::function<void(int call)> onProcess; // called with the number of each process call
};

class FakeLspLibrary
{
public:
    static const LspLibrary &library();
    static FakeLspScript &script();
    // Clears the log and the counters and restores the default script.
    static void restart();
    static const std::vector<std::string> &log();
    static void clearLog();
    static int liveInstances();
    static int processCalls(); // since restart(); failProcessAt counts the same way
    static const std::vector<float> &lastInput(); // interleaved stereo of the last process call

    // A matcher profile as the fake makes it: channels 2, rank 8, the values a ramp from `start`.
    static std::array<std::uint32_t, 8> profileHeader();
    static std::vector<float> profileValues(float start);
};

} // namespace zolv::opensource::test
