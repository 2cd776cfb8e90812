#pragma once

// The one argument of the host probes (host_wake_probe, thread_wake_cost): how many seconds to run.

#include <cstdio>
#include <cstdlib>

// The seconds given, or 0 after printing the usage line when there are none.
inline int probeSeconds(int argc, char **argv)
{
    const int seconds = argc == 2 ? std::atoi(argv[1]) : 0;
    if (seconds <= 0)
        std::fprintf(stderr, "usage: %s <seconds>\n", argv[0]);
    return seconds > 0 ? seconds : 0;
}
