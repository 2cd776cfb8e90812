#pragma once

#include <cstddef>

namespace zolv::platform::host {

// A block of shared memory with a fixed size: an anonymous memory file whose size is sealed (it can
// neither shrink nor grow, and the seals cannot be changed), mapped shared into this process with
// every page written once, so that no later access of the block faults. Another process maps it
// through the descriptor it inherits; none of them can cut the block short under this one's view.
//
// Thread use: open and close by the owner; the bytes from any thread.
class SealedBlock final
{
public:
    SealedBlock() = default;
    ~SealedBlock();
    SealedBlock(const SealedBlock &) = delete;
    SealedBlock &operator=(const SealedBlock &) = delete;

    // Makes the memory file (close-on-exec) and maps it; false when the system refused one step.
    bool open(std::size_t bytes);
    void close();

    bool isOpen() const { return m_view != nullptr; }
    int descriptor() const { return m_descriptor; }
    void *data() const { return m_view; }
    std::size_t size() const { return m_size; }

private:
    int m_descriptor = -1;
    void *m_view = nullptr;
    std::size_t m_size = 0;
};

} // namespace zolv::platform::host
