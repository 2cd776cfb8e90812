#include "lib/dsp-modules/standby_refresher.h"

#include "lib/dsp-modules/headless.h"

#include <algorithm>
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
    std::lock_guard<std::mutex> guard(mutex_);
    instances_.push_back(instance);
}

void StandbyRefresher::unregisterInstance(Headless *instance)
{
    std::lock_guard<std::mutex> guard(mutex_);
    instances_.erase(std::remove(instances_.begin(), instances_.end(), instance), instances_.end());
}

void StandbyRefresher::wake()
{
    wakeups_.release();
}

void StandbyRefresher::run()
{
    for (;;) {
        wakeups_.acquire();
        if (!running_.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> guard(mutex_);
        for (Headless *instance : instances_)
            instance->refreshStandby();
    }
}

void StandbyRefresher::stop()
{
    running_.store(false, std::memory_order_release);
    wakeups_.release();
    if (thread_.joinable())
        thread_.join();
    // Anyone still waiting for a standby learns that none will come.
    std::lock_guard<std::mutex> guard(mutex_);
    for (Headless *instance : instances_)
        instance->abandonStandbyWait();
}

} // namespace zolv::lsp
