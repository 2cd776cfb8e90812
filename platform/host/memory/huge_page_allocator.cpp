#include "platform/host/memory/huge_page_allocator.h"

#include <sys/mman.h>

#include <cstdint>

namespace zolv::platform::host {

namespace {

std::size_t roundedToHugePages(std::size_t bytes) noexcept
{
    return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

} // namespace

void *allocateLargeBuffer(std::size_t bytes)
{
    if (bytes < kHugePageBytes)
        return ::operator new(bytes == 0 ? 1 : bytes);
    if (bytes > static_cast<std::size_t>(-1) - 2 * kHugePageBytes)
        throw std::bad_alloc();
    // Map one huge page more than needed and cut the ends off, so that the block starts on a huge
    // page boundary (the kernel only backs whole aligned 2 MiB ranges with huge pages).
    const std::size_t length = roundedToHugePages(bytes);
    const std::size_t mapped = length + kHugePageBytes;
    void *region = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(region);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::size_t head = aligned - start;
    if (head > 0)
        ::munmap(region, head);
    if (mapped - head > length)
        ::munmap(reinterpret_cast<void *>(aligned + length), mapped - head - length);
    // Advice only: without transparent huge pages the block still works with ordinary pages.
    ::madvise(reinterpret_cast<void *>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void releaseLargeBuffer(void *memory, std::size_t bytes) noexcept
{
    if (memory == nullptr)
        return;
    if (bytes < kHugePageBytes) {
        ::operator delete(memory);
        return;
    }
    ::munmap(memory, roundedToHugePages(bytes));
}

} // namespace zolv::platform::host
