#include "plugins/state/file_descriptor.h"

#include <cerrno>
#include <unistd.h>

namespace zolv::plugins {

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    if (this != &other) {
        reset();
        m_descriptor = other.release();
    }
    return *this;
}

int FileDescriptor::release()
{
    const int descriptor = m_descriptor;
    m_descriptor = -1;
    return descriptor;
}

void FileDescriptor::reset()
{
    if (m_descriptor < 0)
        return;
    // A failed call reports through errno; closing on the way out must not replace it.
    const int savedErrno = errno;
    ::close(m_descriptor);
    m_descriptor = -1;
    errno = savedErrno;
}

} // namespace zolv::plugins
