#pragma once

#include <atomic>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

// The process-wide thread that makes fresh standby instances for the instances whose standby a
// reset has just taken into use, so that a reset never creates a module instance on the thread
// that processes audio.
//
// wake() is real-time safe. registerInstance and unregisterInstance may wait for a refresh in
// progress; unregisterInstance returns only when the refresher no longer touches the instance.
// The thread starts on first use and is stopped and joined when the process exits.

namespace zolv::lsp {

class Headless;

class StandbyRefresher
{
public:
    static StandbyRefresher &instance();

    void registerInstance(Headless *instance);
    void unregisterInstance(Headless *instance);
    void wake();
    // False once the process has begun to exit: no further refresh will happen.
    bool running() const { return running_.load(std::memory_order_acquire); }

    StandbyRefresher(const StandbyRefresher &) = delete;
    StandbyRefresher &operator=(const StandbyRefresher &) = delete;

private:
    StandbyRefresher();
    void run();
    void stop();

    std::mutex mutex_;                 // guards instances_; held during each refresh pass
    std::vector<Headless *> instances_;
    std::counting_semaphore<> wakeups_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

} // namespace zolv::lsp
