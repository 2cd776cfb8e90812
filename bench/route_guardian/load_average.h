#pragma once

#include <cstdio>

// The one-minute load average, printed beside every figure; -1 when it cannot be read.
inline double loadAverage()
{
    double load = -1.0;
    if (std::FILE *file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1)
            load = -1.0;
        std::fclose(file);
    }
    return load;
}
