#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <type_traits>

// The engine's statistics counters, read by other threads while their writer runs. Plain figures:
// no ordering with any other memory is implied.
namespace zolv::engine {

// Raises a worst-case figure to `candidate` when that is larger (safe with several writers).
template <typename T>
void raiseTo(std::atomic<T> &value, std::type_identity_t<T> candidate)
{
    T current = value.load(std::memory_order_relaxed);
    while (candidate > current && !value.compare_exchange_weak(current, candidate, std::memory_order_relaxed)) {
    }
}

// Counts one, stopping at all ones instead of wrapping.
inline void countSaturating(std::atomic<std::uint64_t> &counter)
{
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    while (current != std::numeric_limits<std::uint64_t>::max()
           && !counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
    }
}

} // namespace zolv::engine
