// How late the host wakes a real-time thread that does nothing else: one thread per processor this
// program may run on, each pinned there at the engine's real-time priority, its memory locked,
// sleeping to a fixed 2 ms grid. scripts/bench_monitor_delay.sh runs it beside every delay run, so
// that a run's worst engine wake can be set beside what the same processors gave a bare thread over
// the same seconds. It prints one line of figures, the worst processor's first.
//
//   host_wake_probe <seconds>

#include "bench/engine/probe_seconds.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

namespace {

// The engine's audio threads ask for this FIFO priority (platform/host/timing/audio_thread_setup.cpp).
constexpr int kEnginePriority = 20;
// The ultra-low cycle: a wake later than one such period has already cost the engine a cycle.
constexpr std::int64_t kPeriodNs = 2000000;
constexpr std::int64_t kNsPerSecond = 1000000000;
constexpr std::int64_t kNsPerUs = 1000;

std::int64_t nanoseconds(const timespec &time)
{
    return std::int64_t(time.tv_sec) * kNsPerSecond + time.tv_nsec;
}

struct Lateness {
    int processor = 0;
    bool realtime = false;
    std::vector<std::int64_t> ns; // one per wake, sorted once the run ends
};

void sleepOnGrid(Lateness &result, int seconds)
{
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(result.processor, &only);
    ::pthread_setaffinity_np(::pthread_self(), sizeof only, &only);
    const sched_param wanted{kEnginePriority};
    result.realtime = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &wanted) == 0;
    const std::int64_t wakes = std::int64_t(seconds) * kNsPerSecond / kPeriodNs;
    result.ns.reserve(std::size_t(wakes));
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t due = nanoseconds(now);
    for (std::int64_t i = 0; i < wakes; ++i) {
        due += kPeriodNs;
        const timespec until{time_t(due / kNsPerSecond), long(due % kNsPerSecond)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
        }
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        result.ns.push_back(std::max<std::int64_t>(0, nanoseconds(now) - due));
    }
    // Sorting some 150,000 wakes takes a core for about 10 ms: not at the engine's real-time
    // priority, which would hold the measured engine and server off their cores meanwhile.
    const sched_param normal{0};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
    std::sort(result.ns.begin(), result.ns.end());
}

double percentileUs(const std::vector<std::int64_t> &sorted, double share)
{
    if (sorted.empty())
        return -1.0;
    return double(sorted[std::min(sorted.size() - 1, std::size_t(share * double(sorted.size())))]) / kNsPerUs;
}

std::size_t countOver(const std::vector<std::int64_t> &sorted, std::int64_t limitNs)
{
    return std::size_t(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), limitNs));
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = probeSeconds(argc, argv);
    if (seconds == 0)
        return 2;
    // Faults on the sleeping threads' stacks would be counted as the host's lateness.
    ::mlockall(MCL_CURRENT | MCL_FUTURE);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<Lateness> results;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor)
        if (CPU_ISSET(processor, &allowed))
            results.push_back({processor, false, {}});
    std::vector<std::thread> threads;
    for (Lateness &result : results)
        threads.emplace_back(sleepOnGrid, std::ref(result), seconds);
    for (std::thread &thread : threads)
        thread.join();
    std::sort(results.begin(), results.end(),
              [](const Lateness &a, const Lateness &b) { return percentileUs(a.ns, 1.0) > percentileUs(b.ns, 1.0); });
    std::printf("host_wake:");
    for (const Lateness &result : results)
        std::printf(" cpu%d%s worst_us=%.0f p999_us=%.0f over_period=%zu of %zu;", result.processor,
                    result.realtime ? "" : "(not real-time)", percentileUs(result.ns, 1.0),
                    percentileUs(result.ns, 0.999), countOver(result.ns, kPeriodNs), result.ns.size());
    std::printf("\n");
    return 0;
}
