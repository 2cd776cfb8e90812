/*
 * Replaces the global operator new and delete so that a test can count heap use on its own thread.
 * The operators go through allocate, allocateAligned and release, which raise per-thread totals
 * while an AllocationScope has counting switched on. The totals are never reset; a scope remembers
 * their values at its start and reports the difference.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
thread_local std::size_t allocationCount = 0;
thread_local std::size_t freeCount = 0;

void* allocate(std::size_t size)
{
    if (counting)
        ++allocationCount;
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (counting)
        ++allocationCount;
    const auto align = static_cast<std::size_t>(alignment);
    // Rounds up to a multiple of the alignment for aligned_alloc: 40 bytes at 32 become 64.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded ? rounded : align))
        return p;
    throw std::bad_alloc();
}

// Serves both allocators, since free accepts memory from malloc and aligned_alloc alike. Deleting
// null isn't counted.
void release(void* p) noexcept
{
    if (counting && p)
        ++freeCount;
    std::free(p);
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace zolv::testing {

AllocationScope::AllocationScope()
    : startAllocations_(allocationCount)
    , startFrees_(freeCount)
{
    counting = true;
}

AllocationScope::~AllocationScope()
{
    counting = false;
}

std::size_t AllocationScope::allocations() const
{
    return allocationCount - startAllocations_;
}

std::size_t AllocationScope::frees() const
{
    return freeCount - startFrees_;
}

} // namespace zolv::testing
