#pragma once

#include "platform/host/timing/event.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/thread.h"
#include "platform/host/vocabulary/hresult.h"

#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <functional>

namespace zolv::engine {

// How a path start's wait for its device thread ended: the wait result, the system error of a
// failed wait and the result it stands for. All zero when the thread signalled ready.
struct PathStartWait {
    quint32 waitResult = 0;
    std::uint32_t waitError = 0;
    platform::host::HRESULT result = 0;
};

// The common steps of an output or input path start, after its events exist: starts `body` on
// `thread` (only while the thread object is not joinable) and waits at most 5000 ms for `ready`.
// True when the thread signalled ready (the wait record cleared; the caller then asks the path
// whether it runs). On a time-out, a failed or an unexpected wait the record says why and its
// result also becomes `lastResult`; a thread the system refuses leaves E_OUTOFMEMORY there.
// Control thread.
bool startDeviceThread(platform::host::Services &services, platform::host::Thread &thread,
                       std::function<void()> body, platform::host::Event &ready, PathStartWait &wait,
                       std::atomic<platform::host::HRESULT> &lastResult);

} // namespace zolv::engine
