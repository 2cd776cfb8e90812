#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The process-wide thread that makes fresh standby instances for the instances whose standby a
// reset has taken into use, so that a reset never creates a module instance on the thread that
// processes audio, and never waits for one.
//
// The audio side only raises a lock-free flag (requestRefresh); the thread polls it while instances
// exist, so no system call is made on the audio thread: every kPollInterval after a refresh, less
// often the longer no refresh was asked for (doubling up to kIdlePollInterval), so that a process
// whose modules are not being reset does not wake the refresher 500 times a second. Each pass
// refreshes one instance at a time, those with a reset waiting first, and lets registration and
// unregistration in between.
//
// Threads: requestRefresh is real-time safe and may be called from any thread. registerInstance
// and unregisterInstance run on control threads and may wait for the one refresh in progress;
// unregisterInstance returns only when the refresher no longer touches the instance. The thread
// starts on first use and is stopped and joined when the process exits.

namespace zolv::lsp {

class Headless;

class StandbyRefresher
{
public:
    static constexpr std::chrono::milliseconds kPollInterval{2};
    static constexpr std::chrono::milliseconds kIdlePollInterval{32};

    // Called on the refresher's thread, under its lock, right before it builds the standby of an
    // instance: lets a test hold a refresh back (a slow creation) or see the order of refreshes.
    using RefreshGate = std::function<void(const Headless *)>;

    static StandbyRefresher &instance();

    void registerInstance(Headless *instance);
    void unregisterInstance(Headless *instance);
    void requestRefresh() { refreshRequested_.store(true, std::memory_order_release); }
    // False once the process has begun to exit: no further refresh will happen.
    bool running() const { return running_.load(std::memory_order_acquire); }

    void setRefreshGate(RefreshGate gate);

    StandbyRefresher(const StandbyRefresher &) = delete;
    StandbyRefresher &operator=(const StandbyRefresher &) = delete;

private:
    StandbyRefresher();
    void run();
    void refreshAll(std::unique_lock<std::mutex> &lock);
    Headless *mostUrgent() const;
    void stop();

    std::mutex mutex_; // guards instances_ and gate_; held during each single refresh
    std::condition_variable changed_;
    std::vector<Headless *> instances_;
    RefreshGate gate_;
    std::atomic<bool> refreshRequested_{false};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

} // namespace zolv::lsp
