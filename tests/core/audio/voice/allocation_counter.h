#pragma once

#include <cstddef>
#include <utility>

// Counts heap allocations made by the calling thread while a scope is open. The counting
// replacement of the global operator new lives in allocation_counter.cpp; link that file into
// the test executable.
namespace zolv::testing {

class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    // Allocations and frees seen since the scope opened.
    std::size_t allocations() const;
    std::size_t frees() const;

private:
    std::size_t startAllocations_;
    std::size_t startFrees_;
};

// Allocations and frees made by `work`; read outside the test macros, which may allocate.
template <typename Work>
std::pair<std::size_t, std::size_t> countAllocations(Work work)
{
    AllocationScope scope;
    work();
    return {scope.allocations(), scope.frees()};
}

} // namespace zolv::testing
