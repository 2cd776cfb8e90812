/*
 * Starts a device thread and blocks until it signals ready, turning a wait that ends otherwise
 * into a result code the control side can report.
 */
#include "core/audio/engine/paths/device_stream/path_start.h"

#include "core/audio/engine/engine_constants.h"
#include "platform/host/timing/wait_result.h"

namespace zolv::engine {

using namespace platform::host;

bool startDeviceThread(Services &services, Thread &thread, std::function<void()> body, Event &ready,
                       PathStartWait &wait, std::atomic<HRESULT> &lastResult)
{
    // This return leaves both the wait record and the last result as they were.
    if (thread.joinable())
        return false;
    if (!services.startThread(thread, std::move(body))) {
        lastResult.store(E_OUTOFMEMORY);
        return false;
    }
    const quint32 waited = services.waitOne(ready, kThreadReadyTimeoutMs);
    if (waited == kWaitObject0) {
        wait = PathStartWait{};
        return true;
    }
    if (waited == kWaitTimeout) {
        wait = PathStartWait{waited, 0, E_OPERATION_TIMEOUT};
    } else if (waited == kWaitFailed) {
        // Read straight after the failed wait, before another system call can replace the thread's
        // last error. An error of 0 becomes E_FAIL, so the record never shows success for a failed
        // wait.
        const std::uint32_t error = lastError();
        wait = PathStartWait{waited, error, error != 0 ? hresultFromSystemError(error) : E_FAIL};
    } else {
        wait = PathStartWait{waited, 0, E_UNEXPECTED};
    }
    lastResult.exchange(wait.result);
    return false;
}

} // namespace zolv::engine
