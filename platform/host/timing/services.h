#pragma once

#include "platform/host/timing/audio_thread_setup.h"
#include "platform/host/timing/clock.h"
#include "platform/host/timing/thread.h"
#include "platform/host/timing/timer.h"
#include "platform/host/timing/wait_handle.h"

#include <functional>
#include <memory>
#include <span>

namespace zolv::platform::host {

// The time, timer, wait and thread services of the audio engine, behind one interface: the real
// ones run on the system (monotonic clock, timerfd, eventfd and poll), VirtualServices runs every
// wait and timer on a test's virtual clock. Code that takes a Services& never reaches the system
// clock or a real wait directly, so its time-outs are testable without sleeping.
//
// Thread use: every member may be called from any thread.
class Services
{
public:
    virtual ~Services() = default;

    virtual Clock &clock() = 0;
    // A new one-shot timer; null when the system refuses one (lastError() set).
    virtual std::unique_ptr<Timer> createTimer() = 0;
    // The calling thread's own timer for short pacing waits, made on first use; null when refused.
    virtual Timer *threadTimer() = 0;
    // As host::waitAny, with the time-out measured on this services' clock.
    virtual quint32 waitAny(std::span<WaitHandle *const> handles, quint32 timeoutMs) = 0;
    // Starts `body` on `thread` (see Thread::start).
    virtual bool startThread(Thread &thread, std::function<void()> body, const ThreadOptions &options = {}) = 0;
    // Whether audio threads on these services take a real-time class. Not on a virtual clock: a
    // thread that steps it as fast as it computes would, at a real-time priority, starve every
    // ordinary thread on its processor (its own test's, the buses and servers that test talks to,
    // other tests' on a small machine).
    virtual bool usesRealtimeClass() const { return true; }
    // The calling audio thread's real-time class: host::joinProAudio, or a grant that changes
    // nothing where these services take none.
    ProAudioRegistration joinProAudio();

    quint32 waitOne(WaitHandle &handle, quint32 timeoutMs);
};

// The process-wide real services.
Services &realServices();

} // namespace zolv::platform::host
