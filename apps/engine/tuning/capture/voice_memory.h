#pragma once

#include <cstddef>

// Memory that holds captured or processed voice: handed out zero-filled, and overwritten with zeros
// (in a way the optimiser cannot drop) before it goes back. The memory comes through a replaceable
// allocator, so that a test can look at every released block. Any thread; the allocator is set
// only while no voice memory is in use.
namespace zolv::SmartTuning {

struct VoiceMemoryAllocator {
    void *(*allocate)(std::size_t bytes);           // null when there is no memory
    void (*release)(void *memory, std::size_t bytes); // called after the memory was zeroed
};

// The allocator in use (the process heap unless replaced); returns the previous one.
VoiceMemoryAllocator setVoiceMemoryAllocator(const VoiceMemoryAllocator &allocator);

// Zero-filled memory of `count` floats, or null.
float *allocateVoiceFloats(std::size_t count);
// Zeroes the floats one by one, then releases them; null does nothing.
void releaseVoiceFloats(float *memory, std::size_t count);
// Overwrites bytes with zeros; the stores are kept even when nothing reads them afterwards.
void wipeVoiceBytes(void *memory, std::size_t bytes);

} // namespace zolv::SmartTuning

namespace zolv::SmartTuning {

// An owned array of floats from the voice allocator: zero-filled when made, zeroed and released
// when dropped or wiped.
class VoiceBuffer {
public:
    VoiceBuffer() = default;
    // Empty (data() null) when the memory cannot be had.
    explicit VoiceBuffer(std::size_t count) : m_data(allocateVoiceFloats(count)), m_size(m_data ? count : 0) {}
    ~VoiceBuffer() { wipe(); }
    VoiceBuffer(VoiceBuffer &&other) noexcept : m_data(other.m_data), m_size(other.m_size)
    {
        other.m_data = nullptr;
        other.m_size = 0;
    }
    VoiceBuffer &operator=(VoiceBuffer &&other) noexcept
    {
        if (this != &other) {
            wipe();
            m_data = other.m_data;
            m_size = other.m_size;
            other.m_data = nullptr;
            other.m_size = 0;
        }
        return *this;
    }
    VoiceBuffer(const VoiceBuffer &) = delete;
    VoiceBuffer &operator=(const VoiceBuffer &) = delete;

    float *data() { return m_data; }
    const float *data() const { return m_data; }
    std::size_t size() const { return m_size; }
    // Zeroes every element, then releases the array.
    void wipe()
    {
        releaseVoiceFloats(m_data, m_size);
        m_data = nullptr;
        m_size = 0;
    }

private:
    float *m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace zolv::SmartTuning
