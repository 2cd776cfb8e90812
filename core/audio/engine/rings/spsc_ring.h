#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zolv::engine {

// A single-producer single-consumer ring of fixed slots, the one discipline of every ring between
// the engine's threads: the slots first, then a read and a write counter that only grow (slot =
// counter modulo the capacity; empty when equal, full when they differ by the capacity). The
// producer fills the slot at the write counter and then publishes the counter (release); the
// consumer reads the counter (acquire), copies the slot out, then publishes the read counter. A full
// ring is never overwritten: push refuses, and each ring's owner decides what a refusal means.
// The members are public so that the engine's self-tests can read and set a ring directly.
//
// Thread use: push, producerSlot and publish by the one producer thread; pop, consumerSlot and
// release by the one consumer thread; size, empty and full from any thread; reset only while
// neither side runs.
template <typename T, std::size_t Capacity>
struct SpscRing {
    static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0, "ring capacity must be a power of two");
    static constexpr std::size_t capacity = Capacity;

    std::array<T, Capacity> entries{};
    std::atomic<std::uint64_t> readIndex{0};
    std::atomic<std::uint64_t> writeIndex{0};

    std::uint64_t size() const
    {
        return writeIndex.load(std::memory_order_acquire) - readIndex.load(std::memory_order_acquire);
    }
    bool empty() const { return size() == 0; }
    bool full() const { return size() >= Capacity; }

    // Producer: the slot to fill next, or null when the ring is full; publish() makes it visible.
    T *producerSlot()
    {
        const std::uint64_t write = writeIndex.load(std::memory_order_relaxed);
        if (write - readIndex.load(std::memory_order_acquire) >= Capacity)
            return nullptr;
        return &entries[write % Capacity];
    }
    void publish() { writeIndex.store(writeIndex.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    bool push(const T &value)
    {
        T *slot = producerSlot();
        if (!slot)
            return false;
        *slot = value;
        publish();
        return true;
    }

    // Consumer: the oldest unread slot, or null when the ring is empty; release() frees it.
    const T *consumerSlot() const
    {
        const std::uint64_t read = readIndex.load(std::memory_order_relaxed);
        if (writeIndex.load(std::memory_order_acquire) == read)
            return nullptr;
        return &entries[read % Capacity];
    }
    T *consumerSlot()
    {
        return const_cast<T *>(static_cast<const SpscRing *>(this)->consumerSlot());
    }
    // Consumer: the unread slot `offset` places after the oldest, or null when no more are pending.
    T *consumerSlot(std::uint64_t offset)
    {
        const std::uint64_t read = readIndex.load(std::memory_order_relaxed);
        if (writeIndex.load(std::memory_order_acquire) - read <= offset)
            return nullptr;
        return &entries[(read + offset) % Capacity];
    }
    void release() { readIndex.store(readIndex.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    // Frees the `count` oldest slots at once.
    void release(std::uint64_t count)
    {
        readIndex.store(readIndex.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

    bool pop(T &out)
    {
        const T *slot = consumerSlot();
        if (!slot)
            return false;
        out = *slot;
        release();
        return true;
    }

    // Forgets every pending slot (both counters back to 0); the slots keep their contents.
    void reset()
    {
        readIndex.store(0, std::memory_order_relaxed);
        writeIndex.store(0, std::memory_order_release);
    }
};

} // namespace zolv::engine
