#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolv::platform::host {

// A single-producer, single-consumer ring of bytes: the stream's hand-over between an engine device
// thread and the sound server library's thread. Neither side allocates or waits; its storage is
// sized once by reset(), when no thread uses it.
//
// Thread use: write from the producer, read and skip from the consumer, the sizes from either;
// reset only while neither side runs.
class ByteRing
{
public:
    void reset(std::size_t capacity);
    std::size_t capacity() const { return m_storage.size(); }
    std::size_t readable() const;
    std::size_t writable() const { return capacity() - readable(); }
    // Bytes ever written and ever read (or skipped, or cleared) since reset: positions in the one
    // stream of bytes that passes through the ring.
    std::uint64_t totalWritten() const { return m_written.load(std::memory_order_acquire); }
    std::uint64_t totalRead() const { return m_read.load(std::memory_order_acquire); }
    // Copies min(bytes, writable()) bytes in; returns how many.
    std::size_t write(const void *data, std::size_t bytes);
    // Copies min(bytes, readable()) bytes out; returns how many.
    std::size_t read(void *data, std::size_t bytes);
    // read() without consuming, and consuming without reading.
    std::size_t peek(void *data, std::size_t bytes) const;
    std::size_t skip(std::size_t bytes);
    // Empties the ring from the consumer side.
    void clear();

private:
    std::vector<std::uint8_t> m_storage;
    std::atomic<std::uint64_t> m_written{0};
    std::atomic<std::uint64_t> m_read{0};
};

} // namespace zolv::platform::host
