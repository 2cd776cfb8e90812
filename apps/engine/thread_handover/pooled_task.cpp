#include "apps/engine/thread_handover/pooled_task.h"

#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <utility>

namespace zolv::engine {

namespace {

// Every start adds to it (a release); every task loads it first (an acquire). Read-modify-writes
// keep one release sequence, so a task's load orders it after every start before its own.
std::atomic<std::uint64_t> pooledStarts{0};

} // namespace

void startPooledTask(std::function<void()> task)
{
    std::function<void()> run = [task = std::move(task)] {
        pooledStarts.load(std::memory_order_acquire);
        task();
    };
    pooledStarts.fetch_add(1, std::memory_order_release);
    QThreadPool::globalInstance()->start(std::move(run));
}

} // namespace zolv::engine
