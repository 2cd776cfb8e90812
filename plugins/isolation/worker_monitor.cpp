// The monitor thread: notices the worker's end and a broken shared block. (The deadline watchdog is
// not part of it yet.)
#include "plugins/isolation/isolated_plugin_impl.h"

#include <cerrno>
#include <poll.h>

namespace zolv::plugins {
namespace {

constexpr int kTickMs = 10;

} // namespace

void IsolatedPlugin::Impl::terminateOnFault()
{
    if (!faultRecorded())
        return;
    enabled.store(0);
    header.store(block_offset::stopRequest, 1);
    terminateWorker();
}

void IsolatedPlugin::Impl::monitorWorker()
{
    while (!stopped.load(std::memory_order_acquire)) {
        pollfd waits[2] = {{process.pidfd(), POLLIN, 0}, {monitorEvent.descriptor(), POLLIN, 0}};
        const int ready = poll(waits, 2, kTickMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && waits[1].revents != 0)
            return;
        if (ready < 0 || (waits[0].revents & (POLLERR | POLLNVAL)) != 0) {
            enterStatus(6);
            terminateOnFault();
            return;
        }
        if (ready > 0 && waits[0].revents != 0) {
            recordWorkerExit(0);
            if (!exitExpected.load()) {
                poison();
                recordFault(4);
                enabled.store(0);
                moveStatusUnlessTerminal(4);
                terminateOnFault();
                return;
            }
            if (refreshSharedState()) {
                terminateOnFault();
                return;
            }
            const std::uint32_t termination = terminationState.load();
            if (termination == 2)
                return;
            if (termination == 3) {
                enterStatus(6);
                terminateOnFault();
                return;
            }
            poll(nullptr, 0, kTickMs);
            continue;
        }
        // The periodic check.
        if (refreshSharedState()) {
            terminateOnFault();
            return;
        }
        std::unique_lock<std::mutex> lock(controlLock, std::try_to_lock);
        if (!lock.owns_lock())
            continue;
        if (!ringsConsistent()) {
            poison();
            recordFault(5);
            enabled.store(0);
            moveStatusUnlessTerminal(5);
            lock.unlock();
            terminateOnFault();
            return;
        }
    }
}

} // namespace zolv::plugins
