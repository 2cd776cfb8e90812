#pragma once

#include <functional>

// Runs a task on Qt's global thread pool, its hand-over visible to the thread sanitizer. A pooled
// thread that takes the next task without going to sleep is ordered after the thread that started
// it only by the pool's own mutex, a futex the sanitizer cannot see: what the task's closure holds,
// written on the starting thread, would read as a race on the pool. The start is announced on an
// atomic of ours, which the task reads before anything of its own.
//
// Thread use: any thread.
namespace zolv::engine {

void startPooledTask(std::function<void()> task);

} // namespace zolv::engine
