/*
 * Builds the block in steps and undoes them all when one fails. open makes the file, fixes its
 * size and maps it, but sets m_view and m_size only after the last step, so close can tell from
 * the members what there is to give back.
 */
#include "platform/host/memory/sealed_block.h"

#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zolv::platform::host {

SealedBlock::~SealedBlock() { close(); }

bool SealedBlock::open(std::size_t bytes)
{
    // A block that is already open is dropped first, even when bytes is 0, and pointers taken from
    // data() end with it.
    close();
    if (bytes == 0)
        return false;
    m_descriptor = memfd_create("zolv-shared-block", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m_descriptor < 0)
        return false;
    // The size comes before the seals, because F_SEAL_GROW would refuse a later ftruncate on the
    // empty file.
    if (ftruncate(m_descriptor, off_t(bytes)) != 0
        || fcntl(m_descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close();
        return false;
    }
    void *view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m_descriptor, 0);
    if (view == MAP_FAILED) {
        close();
        return false;
    }
    // Every page written now: the audio thread that reads the block later takes no page fault.
    std::memset(view, 0, bytes);
    m_view = view;
    m_size = bytes;
    return true;
}

void SealedBlock::close()
{
    if (m_view)
        munmap(m_view, m_size);
    m_view = nullptr;
    m_size = 0;
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

} // namespace zolv::platform::host
