#pragma once

#include <QFile>

#include <cstdio>

// The sound-effect benchmarks end with the machine's load average, printed beside their figures.
inline void printLoadAverage()
{
    QFile loadAverage(QStringLiteral("/proc/loadavg"));
    if (loadAverage.open(QIODevice::ReadOnly))
        std::printf("load average: %s", loadAverage.readAll().constData());
}
