/*
 * Hands out and releases blocks through malloc and free, after checking a process-wide count of
 * failures still to be simulated.
 */
#include "platform/host/vocabulary/task_memory.h"

#include <atomic>
#include <cstdlib>

namespace zolv::platform::host {

namespace {

std::atomic<int> failuresPending{0};

bool takePendingFailure()
{
    int pending = failuresPending.load(std::memory_order_relaxed);
    while (pending > 0) {
        // A lost race reloads pending, so concurrent allocations each take a different failure and
        // the count never drops below zero.
        if (failuresPending.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

} // namespace

void *coTaskMemAlloc(std::size_t bytes)
{
    if (takePendingFailure())
        return nullptr;
    // A zero-byte request still yields a distinct block, as the system allocator does.
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void coTaskMemFree(void *memory)
{
    std::free(memory);
}

void failNextTaskMemoryAllocations(int count)
{
    // Replaces what is still pending instead of adding to it; zero or less ends the simulated
    // failures.
    failuresPending.store(count > 0 ? count : 0, std::memory_order_relaxed);
}

} // namespace zolv::platform::host
