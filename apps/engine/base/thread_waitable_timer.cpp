/*
 * Hands out a function-local thread_local timer, so repeated calls on one thread share it.
 */
#include "apps/engine/base/thread_waitable_timer.h"

#include "platform/host/timing/waitable_timer.h"

namespace zolv::engine {

platform::host::WaitableTimer &threadWaitableTimer()
{
    thread_local platform::host::WaitableTimer timer;
    return timer;
}

} // namespace zolv::engine
