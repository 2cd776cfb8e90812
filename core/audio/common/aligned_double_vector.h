#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace zolv::audio {

// A growable array of 8-byte elements (doubles, or pairs of floats) whose storage is aligned to 32
// bytes, for delay lines that vector loads walk. Grown only through alignedDoubleVectorResize, off
// the audio thread; the audio thread only reads and writes elements.
template <typename T>
class AlignedDoubleVector {
    static_assert(sizeof(T) == 8 && std::is_trivially_copyable_v<T>);

public:
    static constexpr std::size_t kAlignment = 32;

    AlignedDoubleVector() = default;
    ~AlignedDoubleVector() { release(); }
    AlignedDoubleVector(const AlignedDoubleVector&) = delete;
    AlignedDoubleVector& operator=(const AlignedDoubleVector&) = delete;
    AlignedDoubleVector(AlignedDoubleVector&& other) noexcept { swap(other); }
    AlignedDoubleVector& operator=(AlignedDoubleVector&& other) noexcept
    {
        AlignedDoubleVector moved(std::move(other));
        swap(moved);
        return *this;
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }

    static constexpr std::size_t maxSize() noexcept { return static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T); }

private:
    template <typename U>
    friend void alignedDoubleVectorResize(AlignedDoubleVector<U>& vector, std::size_t count);

    void release() noexcept
    {
        if (data_)
            ::operator delete(data_, std::align_val_t(kAlignment));
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    void swap(AlignedDoubleVector& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Sets the size to `count`: grows the storage when needed (to at least `count` elements, keeping
// the elements), zero-fills every element beyond the old size. Throws std::length_error when
// `count` exceeds maxSize() and std::bad_alloc when the storage cannot be allocated; the vector is
// unchanged then. Control side.
template <typename T>
void alignedDoubleVectorResize(AlignedDoubleVector<T>& vector, std::size_t count)
{
    if (count > AlignedDoubleVector<T>::maxSize())
        throw std::length_error("alignedDoubleVectorResize: count beyond the maximum array length");
    if (count > vector.capacity_) {
        const std::size_t grown = vector.capacity_ + vector.capacity_ / 2;
        const std::size_t capacity = std::max(count, std::min(grown, AlignedDoubleVector<T>::maxSize()));
        auto* storage = static_cast<T*>(
            ::operator new(capacity * sizeof(T), std::align_val_t(AlignedDoubleVector<T>::kAlignment)));
        if (vector.size_ > 0)
            std::memcpy(storage, vector.data_, vector.size_ * sizeof(T));
        const std::size_t size = vector.size_;
        vector.release();
        vector.data_ = storage;
        vector.size_ = size;
        vector.capacity_ = capacity;
    }
    if (count > vector.size_)
        std::memset(static_cast<void*>(vector.data_ + vector.size_), 0, (count - vector.size_) * sizeof(T));
    vector.size_ = count;
}

} // namespace zolv::audio
