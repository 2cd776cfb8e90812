// One task handed to a plug-in control thread and seen done, against the same hand-off to a thread
// waiting on a plain condition variable under its mutex, in the same run. The control worker posts
// without taking the mutex (two compare-and-swaps and a signal); a signal it loses costs up to its
// 20 ms timed wait, which the maximum counter shows.
#include "plugins/control/control_worker.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

void waitDone(std::atomic<bool> &done)
{
    while (!done.load(std::memory_order_acquire))
        done.wait(false, std::memory_order_acquire);
}

void controlWorkerHandOff(benchmark::State &state)
{
    std::shared_ptr<zolv::plugins::ControlWorker> worker = zolv::plugins::ControlWorker::create();
    if (!worker) {
        state.SkipWithError("no control worker");
        return;
    }
    std::atomic<bool> done{false};
    double longestUs = 0;
    for (auto _ : state) {
        done.store(false, std::memory_order_relaxed);
        const Clock::time_point start = Clock::now();
        const bool posted = worker->post([&done] {
            done.store(true, std::memory_order_release);
            done.notify_one();
        });
        if (!posted) {
            state.SkipWithError("post refused");
            break;
        }
        // The thread took the task out of the slot before running it: the next post finds it empty.
        waitDone(done);
        longestUs = std::max(longestUs, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["longest_us"] = longestUs;
}
BENCHMARK(controlWorkerHandOff)->UseRealTime()->Iterations(20000);

// The same hand-off with a task flag set under the mutex and a waiter woken by the condition variable.
void conditionVariableHandOff(benchmark::State &state)
{
    std::mutex mutex;
    std::condition_variable wakeUp;
    bool taskWaiting = false;
    bool stop = false;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wakeUp.wait(lock, [&] { return taskWaiting || stop; });
            if (stop)
                return;
            taskWaiting = false;
            lock.unlock();
            done.store(true, std::memory_order_release);
            done.notify_one();
            lock.lock();
        }
    });
    double longestUs = 0;
    for (auto _ : state) {
        done.store(false, std::memory_order_relaxed);
        const Clock::time_point start = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex);
            taskWaiting = true;
        }
        wakeUp.notify_one();
        waitDone(done);
        longestUs = std::max(longestUs, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wakeUp.notify_one();
    waiter.join();
    state.counters["longest_us"] = longestUs;
}
BENCHMARK(conditionVariableHandOff)->UseRealTime()->Iterations(20000);

} // namespace

BENCHMARK_MAIN();
