/*
 * Connects the Services interface to the system clock, waitable timers, the host wait function and
 * real threads. The two non-virtual helpers build on the virtual members, so they follow whichever
 * implementation they are called on.
 */
#include "platform/host/timing/services.h"

#include "platform/host/timing/waitable_timer.h"

namespace zolv::platform::host {

quint32 Services::waitOne(WaitHandle &handle, quint32 timeoutMs)
{
    WaitHandle *const list[] = {&handle};
    return waitAny(list, timeoutMs);
}

ProAudioRegistration Services::joinProAudio()
{
    // The host:: qualifier selects the free function; the bare name would call this member again
    // without end.
    return usesRealtimeClass() ? host::joinProAudio() : ProAudioRegistration::simulatedGrant();
}

namespace {

class RealServices final : public Services
{
public:
    Clock &clock() override { return systemClock(); }

    std::unique_ptr<Timer> createTimer() override
    {
        auto timer = std::make_unique<WaitableTimer>();
        // A timer that did not open is destroyed here, so callers need to check only for null.
        if (!timer->isValid())
            return nullptr;
        return timer;
    }

    Timer *threadTimer() override
    {
        // Closed when the thread ends.
        thread_local WaitableTimer timer;
        return timer.isValid() ? &timer : nullptr;
    }

    quint32 waitAny(std::span<WaitHandle *const> handles, quint32 timeoutMs) override
    {
        return host::waitAny(handles, timeoutMs);
    }

    bool startThread(Thread &thread, std::function<void()> body, const ThreadOptions &options) override
    {
        return thread.start(std::move(body), options);
    }
};

} // namespace

Services &realServices()
{
    static RealServices services;
    return services;
}

} // namespace zolv::platform::host
