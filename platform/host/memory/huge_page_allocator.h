#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace zolv::platform::host {

// Memory for large working buffers, backed by transparent huge pages where the system offers them
// (2 MiB-aligned blocks advised MADV_HUGEPAGE): a buffer of tens of megabytes is then touched in a
// few dozen page faults instead of thousands, each of which costs tens of microseconds on a
// virtual machine. Requests below one huge page come from the ordinary heap. The memory is not
// cleared. Throws std::bad_alloc when the system refuses.
//
// Thread use: any thread except audio threads (it maps and unmaps memory).
void *allocateLargeBuffer(std::size_t bytes);
void releaseLargeBuffer(void *memory, std::size_t bytes) noexcept;

// The bytes at which allocateLargeBuffer switches to huge pages.
inline constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// A standard allocator over allocateLargeBuffer, for std::vector and its kin.
template <typename T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() noexcept = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U> &) noexcept
    {
    }

    T *allocate(std::size_t count)
    {
        if (count > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T *>(allocateLargeBuffer(count * sizeof(T)));
    }
    void deallocate(T *memory, std::size_t count) noexcept { releaseLargeBuffer(memory, count * sizeof(T)); }

    template <typename U>
    bool operator==(const HugePageAllocator<U> &) const noexcept
    {
        return true;
    }
};

// A vector whose storage comes from allocateLargeBuffer.
template <typename T>
using LargeVector = std::vector<T, HugePageAllocator<T>>;

} // namespace zolv::platform::host
