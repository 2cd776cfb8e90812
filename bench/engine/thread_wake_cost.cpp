// What one thread wake costs on this host in processor time, at the engine's 2 ms cycle: a thread
// asleep in poll() on an eventfd that another thread writes once a cycle (as the sound library's
// thread sets a device thread's event, and a device thread the engine's), and a thread that sleeps
// to the 2 ms grid on the clock by itself (as a timer-paced device thread). Both threads run at
// normal priority on the processors this program may run on. scripts/engine_session_cpu.py sets
// the figures beside the engine threads' wakes.
//
//   thread_wake_cost <seconds>
//
// Prints one line: "thread_wake woken_us=<the woken thread's time a wake> waker_us=<the write that
// wakes it> timer_us=<a timer-paced thread's time a wake> wakes=<count>".

#include "bench/engine/probe_seconds.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

constexpr std::int64_t kPeriodNs = 2000000;
constexpr std::int64_t kNsPerSecond = 1000000000;
constexpr double kNsPerUs = 1000.0;

std::int64_t threadCpuNs()
{
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return std::int64_t(time.tv_sec) * kNsPerSecond + time.tv_nsec;
}

timespec asTimespec(std::int64_t ns)
{
    return timespec{time_t(ns / kNsPerSecond), long(ns % kNsPerSecond)};
}

std::int64_t monotonicNs()
{
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return std::int64_t(time.tv_sec) * kNsPerSecond + time.tv_nsec;
}

void sleepUntil(std::int64_t dueNs)
{
    const timespec until = asTimespec(dueNs);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

struct WakeFigures {
    double wokenUs = 0;
    double wakerUs = 0;
    double timerUs = 0;
    std::int64_t wakes = 0;
};

WakeFigures measure(int seconds)
{
    const int event = ::eventfd(0, EFD_NONBLOCK);
    if (event < 0)
        return {};
    const std::int64_t cycles = std::int64_t(seconds) * kNsPerSecond / kPeriodNs;
    std::atomic<bool> done{false};
    std::int64_t wokenCpuNs = 0;
    std::int64_t woken = 0;
    // Counts the wakes it had: two writes that meet in one wake count once.
    std::thread waiter([&] {
        const std::int64_t start = threadCpuNs();
        while (!done.load(std::memory_order_acquire)) {
            pollfd watch{event, POLLIN, 0};
            if (::poll(&watch, 1, -1) <= 0)
                continue;
            std::uint64_t count = 0;
            if (::read(event, &count, sizeof count) == sizeof count)
                ++woken;
        }
        wokenCpuNs = threadCpuNs() - start;
    });
    const std::int64_t pacerStart = threadCpuNs();
    std::int64_t writesNs = 0;
    std::int64_t due = monotonicNs();
    for (std::int64_t cycle = 0; cycle < cycles; ++cycle) {
        due += kPeriodNs;
        sleepUntil(due);
        const std::uint64_t one = 1;
        const std::int64_t before = threadCpuNs();
        [[maybe_unused]] const auto written = ::write(event, &one, sizeof one);
        writesNs += threadCpuNs() - before;
    }
    const std::int64_t pacerNs = threadCpuNs() - pacerStart;
    done.store(true, std::memory_order_release);
    const std::uint64_t last = 1;
    [[maybe_unused]] const auto written = ::write(event, &last, sizeof last);
    waiter.join();
    ::close(event);
    WakeFigures figures;
    figures.wakes = woken;
    figures.wokenUs = woken ? double(wokenCpuNs) / double(woken) / kNsPerUs : 0;
    figures.wakerUs = double(writesNs) / double(cycles) / kNsPerUs;
    // The pacer is itself a timer-paced thread: its time less the writes.
    figures.timerUs = double(pacerNs - writesNs) / double(cycles) / kNsPerUs;
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = probeSeconds(argc, argv);
    if (seconds == 0)
        return 2;
    const WakeFigures figures = measure(seconds);
    if (figures.wakes == 0) {
        std::fprintf(stderr, "thread_wake_cost: no wake was measured\n");
        return 1;
    }
    std::printf("thread_wake woken_us=%.1f waker_us=%.1f timer_us=%.1f wakes=%lld\n", figures.wokenUs,
                figures.wakerUs, figures.timerUs, static_cast<long long>(figures.wakes));
    return 0;
}
