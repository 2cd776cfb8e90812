/*
 * Passes bytes between two threads using two counters that only grow between resets. Their
 * difference is the fill, so empty (0) and full (capacity) stay distinct, and a counter modulo the
 * capacity gives the buffer position. Outside reset, each side stores only its own counter.
 */
#include "platform/host/pulse/streams/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace zolv::platform::host {

void ByteRing::reset(std::size_t capacity)
{
    m_storage.assign(capacity, 0);
    m_written.store(0);
    m_read.store(0);
}

std::size_t ByteRing::readable() const
{
    return std::size_t(m_written.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire));
}

std::size_t ByteRing::write(const void *data, std::size_t bytes)
{
    const std::uint64_t written = m_written.load(std::memory_order_relaxed);
    const std::size_t room = capacity() - std::size_t(written - m_read.load(std::memory_order_acquire));
    const std::size_t count = std::min(bytes, room);
    // Also keeps a ring of zero capacity from dividing by zero in the modulo below.
    if (count == 0)
        return 0;
    const std::size_t at = std::size_t(written % capacity());
    // With capacity 8, written 14 and read 10, four bytes start at 6: two fit, two wrap to the
    // front.
    const std::size_t first = std::min(count, capacity() - at);
    const auto *source = static_cast<const std::uint8_t *>(data);
    std::memcpy(m_storage.data() + at, source, first);
    std::memcpy(m_storage.data(), source + first, count - first);
    // Released after both copies, so a consumer that sees the new count also sees the bytes.
    m_written.store(written + count, std::memory_order_release);
    return count;
}

std::size_t ByteRing::read(void *data, std::size_t bytes)
{
    // Space is freed only after the copy; sooner, the producer could overwrite bytes still being
    // read.
    return skip(peek(data, bytes));
}

std::size_t ByteRing::peek(void *data, std::size_t bytes) const
{
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::size_t available = std::size_t(m_written.load(std::memory_order_acquire) - read);
    const std::size_t count = std::min(bytes, available);
    if (count == 0)
        return 0;
    const std::size_t at = std::size_t(read % capacity());
    const std::size_t first = std::min(count, capacity() - at);
    auto *target = static_cast<std::uint8_t *>(data);
    std::memcpy(target, m_storage.data() + at, first);
    std::memcpy(target + first, m_storage.data(), count - first);
    return count;
}

std::size_t ByteRing::skip(std::size_t bytes)
{
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::size_t count = std::min(bytes, std::size_t(m_written.load(std::memory_order_acquire) - read));
    m_read.store(read + count, std::memory_order_release);
    return count;
}

void ByteRing::clear()
{
    // Leaves the write counter alone, since the producer may be advancing it.
    m_read.store(m_written.load(std::memory_order_acquire), std::memory_order_release);
}

} // namespace zolv::platform::host
