#include "lib/dsp-modules/standby_refresher.h"

#include "lib/dsp-modules/headless.h"

#include <algorithm>
#include <pthread.h>
#include <cstdlib>

namespace zolv::lsp {

StandbyRefresher &StandbyRefresher::instance()
{
    // Never freed, so that instances destroyed during static destruction still find it; the
    // thread itself is joined by an exit handler.
    static StandbyRefresher *const refresher = [] {
        auto *created = new StandbyRefresher();
        std::atexit([] { StandbyRefresher::instance().stop(); });
        return created;
    }();
    return *refresher;
}

StandbyRefresher::StandbyRefresher() : thread_([this] { run(); }) {}

void StandbyRefresher::registerInstance(Headless *instance)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        instances_.push_back(instance);
    }
    changed_.notify_all();
}

void StandbyRefresher::unregisterInstance(Headless *instance)
{
    std::lock_guard<std::mutex> guard(mutex_);
    instances_.erase(std::remove(instances_.begin(), instances_.end(), instance), instances_.end());
}

void StandbyRefresher::setRefreshGate(RefreshGate gate)
{
    std::lock_guard<std::mutex> guard(mutex_);
    gate_ = std::move(gate);
}

void StandbyRefresher::run()
{
    pthread_setname_np(pthread_self(), "zolv-standby");
    std::unique_lock<std::mutex> lock(mutex_);
    std::chrono::milliseconds interval = kPollInterval;
    while (running()) {
        // Nothing to poll for while no instance exists: sleep until one is registered.
        changed_.wait(lock, [this] { return !running() || !instances_.empty(); });
        changed_.wait_for(lock, interval, [this] { return !running(); });
        if (running() && refreshRequested_.exchange(false, std::memory_order_acq_rel)) {
            refreshAll(lock);
            // A reset seldom comes alone (a chain rebuilt, a stream restarted): poll closely again.
            interval = kPollInterval;
        } else {
            interval = std::min(interval * 2, kIdlePollInterval);
        }
    }
}

void StandbyRefresher::refreshAll(std::unique_lock<std::mutex> &lock)
{
    while (running()) {
        Headless *next = mostUrgent();
        if (next == nullptr)
            return;
        if (gate_)
            gate_(next);
        next->refreshStandby();
        // Let waiting registrations and unregistrations in before the next creation.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
}

Headless *StandbyRefresher::mostUrgent() const
{
    Headless *first = nullptr;
    for (Headless *instance : instances_) {
        if (!instance->wantsStandby())
            continue;
        if (instance->resetPending())
            return instance;
        if (first == nullptr)
            first = instance;
    }
    return first;
}

void StandbyRefresher::stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        running_.store(false, std::memory_order_release);
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

} // namespace zolv::lsp
