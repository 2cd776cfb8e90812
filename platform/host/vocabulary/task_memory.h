#pragma once

#include <cstddef>

namespace zolv::platform::host {

// The system's task allocator, in which stream formats travel between the audio client and its
// users: memory from coTaskMemAlloc is freed only by coTaskMemFree. A null pointer is a failed
// allocation, which callers handle like any other failing system call.
//
// Thread use: any thread; not on audio threads (it allocates).
void *coTaskMemAlloc(std::size_t bytes);
void coTaskMemFree(void *memory);

// Makes the next `count` allocations fail (tests reach the out-of-memory branches with it).
void failNextTaskMemoryAllocations(int count);

} // namespace zolv::platform::host
