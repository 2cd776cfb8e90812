#pragma once

#include <chrono>

// The wall time of one call of work, in seconds: one sample of the ratios the desktop benchmarks
// print after their Google Benchmark rows.
template<typename Work>
double secondsOf(Work &&work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
