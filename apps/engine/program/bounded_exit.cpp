/*
 * Ends the process within one deadline by polling the live work counters, control workers first
 * and device-work threads after them. If either count is still above zero when time runs out, the
 * process is ended hard with kDeadlineExceededExitCode. Pending discovery is not waited for, but
 * it turns a plain return into a hard end with the caller's status.
 */
#include "apps/engine/program/bounded_exit.h"

#include "apps/engine/base/engine_limits.h"
#include "apps/engine/base/live_work_counters.h"
#include "platform/host/process_end.h"
#include "platform/host/timing/clock.h"

#include <cstdio>

namespace zolv::engine {

namespace {

// Polls until the count reaches zero or the deadline passes; true when it reached zero.
template <typename Counter>
bool waitForZero(const Counter &count, platform::host::Clock &clock, qint64 startTicks, qint64 deadlineNs)
{
    for (;;) {
        // The count is read before the clock, so work that has just finished counts as done even
        // past the deadline.
        if (count.load() == 0)
            return true;
        if (platform::host::qpcNanosecondsBetween(clock, startTicks, clock.qpc()) >= deadlineNs)
            return false;
        clock.sleepFor(kBoundedExitPollInterval);
    }
}

} // namespace

int boundedExit(int status)
{
    return boundedExit(status, platform::host::systemClock(), [](int code) { platform::host::endProcessNow(code); });
}

int boundedExit(int status, platform::host::Clock &clock, const std::function<void(int)> &endProcess)
{
    // Both waits measure from this one start, so time spent on the first is gone for the second.
    const qint64 start = clock.qpc();
    const qint64 deadlineNs = std::chrono::nanoseconds(kBoundedExitDeadline).count();
    if (!waitForZero(liveControlWorkerCount, clock, start, deadlineNs)
        || !waitForZero(liveDeviceWorkThreadCount, clock, start, deadlineNs)) {
        std::fputs("Audio/plugin shutdown exceeded its deadline; terminating the engine process safely.\n", stderr);
        std::fflush(stderr);
        endProcess(kDeadlineExceededExitCode);
        return kDeadlineExceededExitCode;
    }
    if (discoveryActivityCount.load() == 0)
        return status;
    // A discovery task may still run on the thread pool; it is never waited for.
    std::fputs("Device discovery is still pending; engine resources have been retired.\n", stderr);
    std::fflush(nullptr);
    endProcess(status);
    return status;
}

} // namespace zolv::engine
