// The monitor thread: notices the worker's end and a broken shared block, and takes out a worker
// that keeps missing its deadlines or leaves a held transport's pause request unanswered.
#include "plugins/isolation/isolated_plugin_impl.h"
#include "plugins/isolation/transport.h"

#include "platform/host/timing/audio_thread_setup.h"

#include <cerrno>
#include <poll.h>

namespace zolv::plugins {
namespace {

// Runs a loop that sleeps in poll on the worker's pidfd and a wake-up event, and uses the 10 ms
// time-out as the tick for its periodic checks. A tick looks at the shared block and at a held
// transport without the control lock; the rings and the deadlines are judged only when that lock
// is free. A fault is recorded before terminateOnFault is called, since that does nothing without
// one. The loop ends on a stop, on a fault, or once an expected exit is confirmed.
constexpr int kTickMs = 10;
constexpr std::uint64_t kPausePhaseMask = 3;
constexpr std::uint32_t kHeldStatusCode = 11;
constexpr std::uint32_t kUnresponsiveStatusCode = 13;
constexpr std::uint32_t kOverloadStatusCode = 12;
constexpr std::uint32_t kProcessingErrorCode = 6;

std::uint64_t nowMs() { return std::uint64_t(monotonicMilliseconds()); }

} // namespace

// Safe to reach without a recorded fault, in which case the worker is left alone. Otherwise
// processing is switched off and the stop request is set before the kill.
void IsolatedPlugin::Impl::terminateOnFault()
{
    if (!faultRecorded())
        return;
    enabled.store(0);
    header.store(block_offset::stopRequest, 1);
    terminateWorker();
}

void IsolatedPlugin::Impl::checkHeldTransport()
{
    // The control word and the generation are kept for the comparison after the verdict, so they
    // have to be the values the sample was built from.
    const std::uint64_t word = controlWord.load(std::memory_order_acquire);
    const std::uint64_t generation = streamGeneration.load(std::memory_order_acquire);
    const std::uint32_t statusWord = status.load(std::memory_order_acquire);
    const std::uint64_t phase = word & kPausePhaseMask;
    const bool restartPending = header.state() == WorkerState::RestartRequired
        && (header.load(block_offset::restartFlags) & (kRestartIoChanged | kRestartLatencyChanged)) != 0;
    WatchdogSample sample;
    // Three things count as held: a pause phase under way on an unpoisoned control word, a worker
    // that asks for a restart while the status is 1 or 7, and status 11 or 13. 13 is passed on as
    // 11, so the watchdog sees the same status when one changes to the other.
    if ((word & kPoisoned) == 0 && phase != 0)
        sample.status = kHeldStatusCode;
    else if ((statusWord == 1 || statusWord == 7) && restartPending)
        sample.status = kHeldStatusCode;
    else if (statusWord == kHeldStatusCode || statusWord == kUnresponsiveStatusCode)
        sample.status = kHeldStatusCode;
    sample.generation = generation;
    const auto stopping = [this] {
        return cancelled.load() || stopped.load() || historyInvalidated.load() || exitExpected.load()
            || header.load(block_offset::stopRequest) != 0;
    };
    sample.stopping = stopping();
    sample.pauseRequested = header.load(block_offset::pauseRequest) != 0;
    sample.pauseAcknowledged = header.load(block_offset::pausedAck) != 0;
    if (heldWatch.evaluate(sample, nowMs()) != DeadlineWatchdog::HoldUnanswered)
        return;
    // The verdict rests on values that may have moved since. If the worker acknowledged the pause
    // just after the sample, or a control operation changed the word or the generation, the
    // verdict is dropped.
    if (controlWord.load(std::memory_order_acquire) != word || streamGeneration.load() != generation || stopping()
        || header.load(block_offset::pauseRequest) == 0 || header.load(block_offset::pausedAck) != 0)
        return;
    enterStatus(kProcessingErrorCode);
}

// Called with controlLock held. True means that the worker has been taken out and the lock
// released; false leaves the lock with the caller.
bool IsolatedPlugin::Impl::checkDeadlines(std::unique_lock<std::mutex> &lock)
{
    const Transport::Snapshot snapshot = transport->snapshot();
    // If an audio pass got in the way of the copy, this tick gives the watchdog no sample.
    if (!snapshot.consistent)
        return false;
    const auto leaving = [this] { return cancelled.load() || stopped.load() || historyInvalidated.load(); };
    WatchdogSample sample;
    sample.status = status.load(std::memory_order_acquire);
    sample.generation = streamGeneration.load(std::memory_order_acquire);
    sample.dueBlocks = snapshot.dueBlocks;
    sample.lateBlocks = snapshot.lateBlocks;
    sample.missedCallbacks = snapshot.missedCallbacks;
    sample.callbackCount = snapshot.callbackCount;
    sample.sampleRate = transport->sampleRate;
    sample.quantumFrames = transport->quantumFrames;
    sample.maxBurstFrames = transport->maxBurstFrames;
    sample.lastCallbackGap = snapshot.lastCallbackGap;
    sample.enabled = enabled.load(std::memory_order_acquire) != 0;
    sample.stopping = leaving();
    sample.pauseRequested = header.load(block_offset::pauseRequest) != 0;
    sample.pauseAcknowledged = header.load(block_offset::pausedAck) != 0;
    const int result = overloadWatch.evaluate(sample, nowMs());
    // A verdict counts only for the stream it was measured on. A new generation, a stop, a fault
    // already recorded or a pause acknowledged in the meantime cancels it.
    if (result == DeadlineWatchdog::Nothing || streamGeneration.load() != sample.generation || leaving()
        || faultRecorded()
        || (result == DeadlineWatchdog::HoldUnanswered && header.load(block_offset::pausedAck) != 0))
        return false;
    // Out of the audio path first: a pass that ran since the sample keeps the instance as it is.
    if (!transport->detach(snapshot.guard))
        return false;
    const std::uint32_t next = result == DeadlineWatchdog::Overload ? kOverloadStatusCode : kProcessingErrorCode;
    std::uint32_t expected = sample.status;
    // The status must still be the sampled one. If stop has set 8 since then, its status stays.
    if (!status.compare_exchange_strong(expected, next, std::memory_order_acq_rel))
        return false;
    enabled.store(0);
    header.store(block_offset::pauseRequest, 1);
    recordFault(next);
    // Termination can wait up to kTerminationWaitMs for the process, and control operations would
    // be blocked for that time if the lock were kept.
    lock.unlock();
    terminateOnFault();
    return true;
}

void IsolatedPlugin::Impl::monitorWorker()
{
    // A hung plug-in spins on the worker's real-time audio thread: at normal priority this thread
    // would get no processor where it spins, its ticks would come too late for the overload watch,
    // and a held transport's time-out would restart at every late tick, never ending.
    platform::host::ProAudioRegistration aboveAudio = platform::host::joinAboveProAudio();
    runMonitor();
    aboveAudio.revert();
}

void IsolatedPlugin::Impl::runMonitor()
{
    while (!stopped.load(std::memory_order_acquire)) {
        pollfd waits[2] = {{process.pidfd(), POLLIN, 0}, {monitorEvent.descriptor(), POLLIN, 0}};
        const int ready = poll(waits, 2, kTickMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // Looked at before the worker's end: stop sets this event before it kills, so an exit it
        // caused is not taken for a crash here.
        if (ready > 0 && waits[1].revents != 0)
            return;
        // Without a working poll the worker's end would go unnoticed, so this is treated as a
        // fault.
        if (ready < 0 || (waits[0].revents & (POLLERR | POLLNVAL)) != 0) {
            enterStatus(6);
            terminateOnFault();
            return;
        }
        // A pidfd becomes readable when its process ends. Unless exitExpected was set beforehand,
        // that is fault 4.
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
            // The pidfd stays readable after the end, so the poll above would return at once. This
            // pause keeps the loop from spinning until terminationState reaches 2 or 3.
            poll(nullptr, 0, kTickMs);
            continue;
        }
        // The periodic check.
        if (refreshSharedState()) {
            terminateOnFault();
            return;
        }
        checkHeldTransport();
        // Checked a second time because checkHeldTransport may just have entered an error status.
        if (refreshSharedState()) {
            terminateOnFault();
            return;
        }
        // Only tried, never waited for: behind a long control operation the thread would otherwise
        // miss the worker's end.
        std::unique_lock<std::mutex> lock(controlLock, std::try_to_lock);
        if (!lock.owns_lock()) {
            // A control operation's pauses, resumes and captures are never judged as overload.
            overloadWatch.reset();
            continue;
        }
        // Compared with controlLock held, so that no operation under the same lock runs during the
        // comparison.
        if (!ringsConsistent()) {
            poison();
            recordFault(5);
            enabled.store(0);
            moveStatusUnlessTerminal(5);
            lock.unlock();
            terminateOnFault();
            return;
        }
        if (checkDeadlines(lock))
            return;
    }
}

} // namespace zolv::plugins
