#pragma once

// An owned file descriptor: closed when destroyed, moved but never copied. -1 is no descriptor.
// Any thread; one owner at a time.

namespace zolv::plugins {

class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : m_descriptor(descriptor) {}
    FileDescriptor(FileDescriptor &&other) noexcept : m_descriptor(other.release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { reset(); }

    bool isValid() const { return m_descriptor >= 0; }
    int get() const { return m_descriptor; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the descriptor held (keeping errno as it was) and holds none.
    void reset();

private:
    int m_descriptor = -1;
};

} // namespace zolv::plugins
