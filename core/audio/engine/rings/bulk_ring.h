#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zolv::engine {

// A single-producer single-consumer ring of Capacity elements that moves runs of elements at once,
// all or nothing: the 1 MiB capture byte ring of an input path, the 64 KiB lane ring of an output
// path, the 32,768-frame stereo rings of the direct device session. The positions are element
// counters that only grow (element at counter c lies at c modulo the capacity); the producer copies
// in before it publishes the write position, the consumer copies out before it publishes the read
// position. Members are public so that the self-tests can preload a ring.
//
// Thread use: write by the producer thread, read, skip, skipTo and dropQueued by the consumer thread, queued and
// freeSpace from any thread, clear only while neither side runs.
template <typename T, std::size_t Capacity>
struct BulkRing {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0, "ring capacity must be a power of two");
    static constexpr std::size_t capacity = Capacity;

    std::array<T, Capacity> storage{};
    std::atomic<std::uint64_t> writePosition{0};
    std::atomic<std::uint64_t> readPosition{0};

    std::uint64_t queued() const
    {
        return writePosition.load(std::memory_order_acquire) - readPosition.load(std::memory_order_acquire);
    }
    std::uint64_t freeSpace() const { return Capacity - queued(); }

    // Stores all `count` elements, or nothing (false) when they do not fit. A count of 0 succeeds.
    bool write(const T *elements, std::size_t count)
    {
        const std::uint64_t write = writePosition.load(std::memory_order_relaxed);
        if (count > Capacity - (write - readPosition.load(std::memory_order_acquire)))
            return false;
        copyRun(elements, count, write, [this](std::size_t at, const T *from, std::size_t n) {
            std::memcpy(&storage[at], from, n * sizeof(T));
        });
        writePosition.store(write + count, std::memory_order_release);
        return true;
    }

    // Takes exactly `count` elements out, or nothing (false) when fewer are queued.
    bool read(T *elements, std::size_t count)
    {
        const std::uint64_t read = readPosition.load(std::memory_order_relaxed);
        if (writePosition.load(std::memory_order_acquire) - read < count)
            return false;
        copyRun(elements, count, read, [this](std::size_t at, T *to, std::size_t n) {
            std::memcpy(to, &storage[at], n * sizeof(T));
        });
        readPosition.store(read + count, std::memory_order_release);
        return true;
    }

    // Consumer: drops exactly `count` queued elements, or nothing (false) when fewer are queued.
    bool skip(std::size_t count)
    {
        const std::uint64_t read = readPosition.load(std::memory_order_relaxed);
        if (writePosition.load(std::memory_order_acquire) - read < count)
            return false;
        readPosition.store(read + count, std::memory_order_release);
        return true;
    }

    // Consumer: moves the read position to `mark` when the mark lies within the readable span
    // (mark - read <= write - read, both unsigned): never behind the read position, never past the
    // write position. False (nothing moved) otherwise.
    bool skipTo(std::uint64_t mark)
    {
        const std::uint64_t read = readPosition.load(std::memory_order_relaxed);
        if (mark - read > writePosition.load(std::memory_order_acquire) - read)
            return false;
        readPosition.store(mark, std::memory_order_release);
        return true;
    }

    // Consumer: drops everything queued (read position := write position).
    void dropQueued() { readPosition.store(writePosition.load(std::memory_order_acquire), std::memory_order_release); }

    void clear()
    {
        readPosition.store(0, std::memory_order_relaxed);
        writePosition.store(0, std::memory_order_release);
    }

private:
    // Splits a run that crosses the end of the storage into its two contiguous pieces.
    template <typename Pointer, typename Copy>
    static void copyRun(Pointer elements, std::size_t count, std::uint64_t position, Copy copy)
    {
        const std::size_t start = std::size_t(position % Capacity);
        const std::size_t first = std::min(count, Capacity - start);
        copy(start, elements, first);
        if (count > first)
            copy(0, elements + first, count - first);
    }
};

struct StereoFrame {
    float left = 0.0f;
    float right = 0.0f;
};

template <std::size_t Bytes>
using ByteRing = BulkRing<std::uint8_t, Bytes>;
template <std::size_t Frames>
using StereoFifo = BulkRing<StereoFrame, Frames>;

} // namespace zolv::engine
