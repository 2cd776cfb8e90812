/*
 * Passes voice memory through one replaceable pair of functions and clears it at both ends. A
 * block must go back through the pair that supplied it, with its original count.
 */
#include "apps/engine/tuning/capture/voice_memory.h"

#include <cstdlib>
#include <cstring>
#include <string.h>

namespace zolv::SmartTuning {

namespace {

void *heapAllocate(std::size_t bytes)
{
    return std::calloc(1, bytes);
}

void heapRelease(void *memory, std::size_t)
{
    std::free(memory);
}

VoiceMemoryAllocator g_allocator{heapAllocate, heapRelease};

} // namespace

VoiceMemoryAllocator setVoiceMemoryAllocator(const VoiceMemoryAllocator &allocator)
{
    const VoiceMemoryAllocator previous = g_allocator;
    g_allocator = allocator;
    return previous;
}

float *allocateVoiceFloats(std::size_t count)
{
    // Refuses counts whose size in bytes would overflow and yield a block that is too small.
    if (count == 0 || count > (std::size_t(-1) / sizeof(float)))
        return nullptr;
    void *memory = g_allocator.allocate(count * sizeof(float));
    // The heap default already returns zeros, but a replacement allocator need not.
    if (memory)
        std::memset(memory, 0, count * sizeof(float));
    return static_cast<float *>(memory);
}

void releaseVoiceFloats(float *memory, std::size_t count)
{
    if (!memory)
        return;
    // Volatile stores must be carried out, even though the memory is released right after.
    volatile float *cursor = memory;
    for (std::size_t i = 0; i < count; ++i)
        cursor[i] = 0.0f;
    g_allocator.release(memory, count * sizeof(float));
}

void wipeVoiceBytes(void *memory, std::size_t bytes)
{
    if (memory && bytes)
        explicit_bzero(memory, bytes);
}

} // namespace zolv::SmartTuning
