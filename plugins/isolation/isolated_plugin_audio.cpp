// What the audio thread calls: readiness, process and the history mark. No lock, allocation or
// system call happens here.
#include "plugins/isolation/isolated_plugin_impl.h"
#include "plugins/isolation/transport.h"

#include <cstring>

namespace zolv::plugins {
namespace {

// Largest signed 32-bit value. Latency sums are made in 64 bits and cut to it, so a huge value in
// the shared header cannot wrap round to a small latency.
constexpr std::int64_t kLatencyCap = 2147483647;

// Clears interleaved stereo, two floats a frame, and never more than maxBurst frames: with a limit
// of 512, a request for 600 frames clears 512. A null output is skipped.
void silence(float *out, std::uint64_t frames, std::uint32_t maxBurst)
{
    if (out)
        std::memset(out, 0, size_t(std::min<std::uint64_t>(frames, maxBurst)) * 2 * sizeof(float));
}

} // namespace

// The order of the checks decides the answer: lasting ends give 3 first, then passing conditions
// give 2, and 0 needs every remaining condition to hold.
int IsolatedPlugin::Impl::readiness(std::int64_t expectedLatency)
{
    // Read on both sides of the refresh so that a control step moving the word meanwhile shows up
    // as a difference below.
    const std::uint64_t wordBefore = controlWord.load(std::memory_order_acquire);
    refreshSharedState();
    const std::uint64_t wordAfter = controlWord.load(std::memory_order_acquire);
    const bool usable = !historyInvalidated.load() && !cancelled.load() && !stopped.load()
        && (header.isNull() || header.load(block_offset::stopRequest) == 0 || exitExpected.load());
    const std::uint32_t word = status.load(std::memory_order_acquire);
    const bool hasHeader = !header.isNull();
    const WorkerState worker = hasHeader ? header.state() : WorkerState::Created;
    if (!usable || faultRecorded() || isTerminalStatus(word) || worker == WorkerState::Faulted)
        return 3;
    // Held transport and unresponsive control are tested before the poison bit, so they answer
    // wait even when the control word is poisoned.
    if (word == 11 || word == 13)
        return 2;
    if (!hasHeader || worker == WorkerState::Created || std::uint32_t(worker) == 5 || (wordAfter & kPoisoned) != 0
        || exitExpected.load())
        return 3;
    const std::uint32_t restart = header.load(block_offset::restartFlags);
    if (word == 1 || word == 2 || word == 7) {
        // Either low bit set, or a word that changed during the refresh, means wait; without this
        // a pause under way would be reported as unusable.
        if ((wordAfter & 3) != 0 || wordAfter != wordBefore)
            return 2;
        // A restart for changed buses or latency also means wait; a worker asking for a restart
        // with neither flag falls through to 3.
        if ((word == 1 || word == 7) && worker == WorkerState::RestartRequired
            && (restart & (kRestartIoChanged | kRestartLatencyChanged)) != 0)
            return 2;
    }
    const std::int64_t total = std::min<std::int64_t>(
        std::int64_t(transportLatencyFrames) + std::int64_t(header.load(block_offset::latencyFrames)), kLatencyCap);
    // With 1024 frames of transport latency and 64 of the plug-in, only -1 or 1088 is accepted;
    // another expectation gives 3, not wait.
    if (enabled.load(std::memory_order_acquire) && word == 1 && worker == WorkerState::Running
        && (expectedLatency == -1 || expectedLatency == total))
        return 0;
    return 3;
}

int IsolatedPlugin::readiness(std::int64_t expectedLatency) const { return m_impl->readiness(expectedLatency); }

int IsolatedPlugin::process(const float *input, const float *sidechain, float *output, std::uint64_t frames,
                            std::uint64_t generation)
{
    Impl &impl = *m_impl;
    const std::uint32_t maxBurst = impl.options.maxBurstFrames;
    int result = impl.readiness(-1);
    if (result != 0) {
        silence(output, frames, maxBurst);
        return result;
    }
    // Counted first, then checked again: a state change between the first check and the increment
    // is caught by the second, before the transport is touched.
    impl.activeCallbacks.fetch_add(1, std::memory_order_acq_rel);
    struct Leave {
        std::atomic<std::uint32_t> &count;
        ~Leave() { count.fetch_sub(1, std::memory_order_acq_rel); }
    } leave{impl.activeCallbacks};
    result = impl.readiness(-1);
    if (result == 0 && generation != 0 && generation != impl.streamGeneration.load(std::memory_order_acquire))
        result = 2;
    if (result != 0) {
        silence(output, frames, maxBurst);
        return result;
    }
    impl.callbackRan.store(1, std::memory_order_relaxed);
    result = impl.transport->process(impl.header, input, sidechain, output, frames);
    if (result == 0 || result == 1)
        return result;
    const std::uint32_t state = impl.transport->state.load(std::memory_order_acquire);
    const std::uint32_t word = impl.status.load(std::memory_order_acquire);
    // The worker asked for a restart after the checks above. When that is for changed buses or
    // latency and readiness agrees, the burst is a wait and status 7 is not entered as a failure.
    if (result == 3 && state == 7 && (word == 1 || word == 7) && impl.header.state() == WorkerState::RestartRequired
        && (impl.header.load(block_offset::restartFlags) & (kRestartIoChanged | kRestartLatencyChanged)) != 0
        && impl.readiness(-1) == 2) {
        silence(output, frames, maxBurst);
        return 2;
    }
    // State 1 here means the pass was refused without a state change, so there is nothing to
    // publish; a hold, for example, passes on 11.
    if (state != 1)
        impl.enterStatus(state);
    return result;
}

// Does nothing until a callback has reached the transport, as there is no history yet. Afterwards
// the flag alone makes readiness return 3.
void IsolatedPlugin::invalidateHistory()
{
    Impl &impl = *m_impl;
    if (!impl.callbackRan.load())
        return;
    impl.historyInvalidated.store(1);
    impl.poison();
    impl.enabled.store(0);
    impl.moveStatusUnlessTerminal(10);
}

bool IsolatedPlugin::workerFailed() const
{
    const Impl &impl = *m_impl;
    // An instance that was cancelled, stopped or had its history invalidated reports false, even
    // if a fault is recorded too.
    if (impl.cancelled.load() || impl.stopped.load() || impl.historyInvalidated.load())
        return false;
    if (impl.header.isNull() || impl.header.load(block_offset::stopRequest) == 0 || impl.exitExpected.load())
        return true;
    return impl.faultRecorded();
}

std::uint32_t IsolatedPlugin::latencyFrames() const
{
    const Impl &impl = *m_impl;
    const std::int64_t plugin = impl.header.isNull() ? 0 : impl.header.load(block_offset::latencyFrames);
    return std::uint32_t(std::min<std::int64_t>(std::int64_t(impl.transportLatencyFrames) + plugin, kLatencyCap));
}

std::uint32_t IsolatedPlugin::tailFrames() const
{
    return m_impl->header.isNull() ? 0 : m_impl->header.load(block_offset::tailFrames);
}

} // namespace zolv::plugins
