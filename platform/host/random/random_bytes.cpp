/*
 * Fills a buffer from getrandom unless an injected fault, shared by the whole process, decides the
 * outcome first.
 */
#include "platform/host/random/random_bytes.h"

#include "platform/host/timing/wait_handle.h"
#include "platform/host/vocabulary/hresult.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/random.h>

namespace zolv::platform::host {

namespace {

std::atomic<RandomFault> injectedFault{RandomFault::None};

} // namespace

void setRandomFault(RandomFault fault)
{
    injectedFault.store(fault, std::memory_order_release);
}

bool randomBytes(void *buffer, std::size_t size)
{
    switch (injectedFault.load(std::memory_order_acquire)) {
    case RandomFault::Fail:
        setLastError(ERROR_GEN_FAILURE);
        return false;
    case RandomFault::Zero:
        std::memset(buffer, 0, size);
        return true;
    case RandomFault::None:
        break;
    }
    auto *bytes = static_cast<std::uint8_t *>(buffer);
    std::size_t filled = 0;
    while (filled < size) {
        // The kernel may return fewer bytes than asked: with 512 wanted and 256 received, the next
        // round asks for 256 at offset 256.
        const ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
        if (got < 0) {
            // A signal arriving before any byte was delivered is no failure, so the same request
            // is repeated.
            if (errno == EINTR)
                continue;
            setLastError(systemErrorFromErrno(errno));
            return false;
        }
        filled += std::size_t(got);
    }
    return true;
}

} // namespace zolv::platform::host
