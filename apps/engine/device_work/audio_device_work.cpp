/*
 * Runs audio starts and teardowns on two background threads that share one State with the
 * control-thread handle. A submitted job claims slot 0, passes through pendingJob to the
 * preparation thread and comes back through completedJob. The job's lease has a deleter that parks
 * it in its slot, where the retirement thread deletes it and frees the slot. Atomics carry these
 * hand-overs, and a counted condition variable wakes the threads. Destroying the handle sets
 * closing, after which both threads drain what is left and leave.
 */
#include "apps/engine/device_work/audio_device_work.h"

#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/device_work/session_preparation.h"
#include "core/audio/engine/ownership/audio_stop_context.h"

#include <QStringLiteral>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace zolv::engine {

namespace {

// A slot goes from Free to Leased (claimed by a reservation), Released (the lease's deleter ran),
// Retiring (being torn down) and back to Free. A failed reservation can return to Free without
// passing through Released.
enum SlotState : std::uint32_t { SlotFree = 0, SlotLeased = 1, SlotReleased = 2, SlotRetiring = 3 };

constexpr std::size_t kSlotCount = 4;
constexpr std::size_t kSessionSlot = 0;
constexpr unsigned kMaxAuxiliaryItems = 64;
constexpr unsigned kMaxAuxiliaryTotal = 128;
// A worker sleeps until it is told of a change; the wait's limit only bounds a change told to no
// one (it is not how the workers learn of their work).
constexpr auto kIdleWait = std::chrono::milliseconds(1000);

std::atomic<bool> startedOnce{false};
// Spans every work of the process: start() adds two up front, leave() takes one off, and
// waitForPendingWork() polls it.
std::atomic<std::int32_t> pendingWork{0};

// The thread is detached, so nothing can join it and the body has to own whatever it uses; the
// workers do so by capturing the State pointer. A refusal by the system comes back as false with
// its text instead of an exception.
bool launchStdThread(std::function<void()> body, QString &error)
{
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error &failure) {
        error = QString::fromLocal8Bit(failure.what());
        return false;
    }
}

std::mutex launcherMutex;
AudioDeviceWork::ThreadLauncher threadLauncher = launchStdThread;

// Hands out a copy, so the launch itself runs without launcherMutex held.
AudioDeviceWork::ThreadLauncher currentLauncher()
{
    std::lock_guard lock(launcherMutex);
    return threadLauncher;
}

} // namespace

InitialBindingError SessionPreparation::bindingError(const AudioSessionLease &) const
{
    return {};
}

// With this answer a failed start is reported as not retryable.
bool SessionPreparation::lastStartFailed(const AudioSessionLease &) const
{
    return false;
}

// While a slot is leased its pointer is null; the deleter fills it in when the last reference
// goes. The counts are plain integers because they are touched by whoever holds the slot in Leased
// or Retiring, and the atomic state passes them on.
struct LeaseSlot {
    std::atomic<std::uint32_t> state{SlotFree};
    std::atomic<AudioSessionLease *> lease{nullptr};
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    std::uint32_t endpoints = 0;
};

struct AudioDeviceWork::State {
    ~State()
    {
        delete pendingJob.exchange(nullptr);
        delete completedJob.exchange(nullptr);
        for (LeaseSlot &slot : leaseSlots)
            delete slot.lease.exchange(nullptr);
    }

    void notifyAll()
    {
        {
            // Raising the count under the mutex closes the gap between a sleeper's test of the
            // predicate and its wait. Without it a wake-up could be lost until kIdleWait ends.
            std::lock_guard lock(mutex);
            ++changes;
        }
        wake.notify_all();
    }
    // The count of changes told, read before a worker looks at the state: a change told after that
    // look ends the sleep that follows it at once.
    std::uint64_t changesTold()
    {
        std::lock_guard lock(mutex);
        return changes;
    }
    void sleep(std::uint64_t toldBefore)
    {
        std::unique_lock lock(mutex);
        // If a worker read 7 and a change made it 8 during its pass, the predicate already holds
        // and there is no wait.
        wake.wait_for(lock, kIdleWait, [&] { return changes != toldBefore; });
    }
    // Called once per worker, by the thread itself or by start() for one that could not be made.
    void leave()
    {
        workers.fetch_sub(1);
        pendingWork.fetch_sub(1);
    }
    bool allSlotsFree() const
    {
        for (const LeaseSlot &slot : leaseSlots)
            if (slot.state.load() != SlotFree)
                return false;
        return true;
    }
    void addTotals(const LeaseSlot &slot)
    {
        reservedInputs.fetch_add(slot.inputs);
        reservedOutputs.fetch_add(slot.outputs);
        reservedEndpoints.fetch_add(slot.endpoints);
    }
    void subtractTotals(LeaseSlot &slot)
    {
        reservedInputs.fetch_sub(slot.inputs);
        reservedOutputs.fetch_sub(slot.outputs);
        reservedEndpoints.fetch_sub(slot.endpoints);
        // Clearing the slot's own counts leaves it empty for its next holder.
        slot.inputs = slot.outputs = slot.endpoints = 0;
    }

    std::array<LeaseSlot, kSlotCount> leaseSlots;
    std::atomic<PreparationJob *> pendingJob{nullptr};
    std::atomic<PreparationJob *> completedJob{nullptr};
    std::atomic<bool> busy{false};
    std::atomic<bool> closing{false};
    std::atomic<std::uint32_t> workers{0};
    std::atomic<std::uint32_t> reservedInputs{0};
    std::atomic<std::uint32_t> reservedOutputs{0};
    std::atomic<std::uint32_t> reservedEndpoints{0};
    std::atomic<std::uint64_t> submitted{0};
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> destroyed{0};
    std::mutex mutex;
    std::condition_variable wake;
    std::uint64_t changes = 0; // under mutex
    std::shared_ptr<SessionPreparation> preparation;
};

namespace {

using State = AudioDeviceWork::State;

bool isCancelled(const State &state, const PreparationJob &job)
{
    // Closing the work cancels a running start too, so shutdown waits for the current step at most
    // and not for the remaining ones.
    return job.request.isCancelled() || state.closing.load();
}

// The steps of one start; false leaves `job.ok` false with the message of the failing step.
void runPreparationSteps(State &state, PreparationJob &job)
{
    AudioSessionLease &lease = *job.lease;
    SessionPreparation &steps = *state.preparation;
    AudioDeviceRequest &request = job.request;
    lease.dependencies[0] = request.dependencies;
    job.ok = steps.buildModules(request, lease, job.message);
    // Runs even when buildModules failed. The steps after it are gated by stillGoing, which also
    // looks for a cancel between steps.
    steps.createSession(request, lease);
    auto stillGoing = [&] { return job.ok && !isCancelled(state, job); };
    if (stillGoing())
        job.ok = steps.beginSession(request, lease, job.message);
    // A mask of 0 means no virtual slot is fed, so the transport is not started and its absence
    // does not fail the job.
    if (stillGoing() && request.endpointSlotMask != 0)
        job.ok = lease.transport && lease.transport->start(request.endpointSlotMask, job.message);
    if (stillGoing())
        job.ok = steps.prepareInitialAudio(request, lease, job.message);
    job.initialBindingError = steps.bindingError(lease);
    job.retryable = !job.ok && steps.lastStartFailed(lease);
    // A late cancel wins over a start that succeeded: the job becomes a failure, and
    // haltFailedStart then stops what was already running.
    if (isCancelled(state, job)) {
        job.ok = false;
        job.initialBindingError = {};
        job.message = QStringLiteral("音频准备已在启动确认前取消，输出保持静音");
    }
}

void prepare(State &state, PreparationJob &job)
{
    if (isCancelled(state, job)) {
        job.ok = false;
        job.message = QStringLiteral("音频准备已在设备启动前取消");
        return;
    }
    // An exception leaving a thread's body would end the process, so it becomes an ordinary failed
    // result here.
    try {
        runPreparationSteps(state, job);
    } catch (...) {
        job.ok = false;
        job.initialBindingError = {};
        job.message = QStringLiteral("音频准备发生异常，请检查系统资源和设备连接");
    }
}

// A failed start stops its half-built engine and transport before anybody sees the result.
void haltFailedStart(PreparationJob &job)
{
    if (job.ok || !job.lease)
        return;
    job.lease->halt();
    if (job.lease->stopContext)
        job.lease->stopContext->set();
    if (job.lease->transport)
        job.lease->transport->requestStop();
}

void runPreparation(std::shared_ptr<State> state)
{
    for (;;) {
        const std::uint64_t told = state->changesTold();
        std::unique_ptr<PreparationJob> job(state->pendingJob.exchange(nullptr));
        if (!job) {
            // Closing is looked at once no job is queued. A job still waiting at shutdown is
            // therefore taken, turned into a cancelled result by prepare() and released through
            // completedJob.
            if (state->closing.load()) {
                state->leave();
                return;
            }
            state->sleep(told);
            continue;
        }
        prepare(*state, *job);
        haltFailedStart(*job);
        state->completed.fetch_add(1);
        // The result is published before busy is cleared, so the work can't look idle in between.
        // Nothing is overwritten, because submit() refuses while completedJob is filled.
        state->completedJob.store(job.release());
        state->busy.store(false);
        state->notifyAll();
    }
}

void retireReleasedSlots(State &state)
{
    for (LeaseSlot &slot : state.leaseSlots) {
        std::uint32_t expected = SlotReleased;
        if (!slot.state.compare_exchange_strong(expected, SlotRetiring))
            continue;
        // The slot stays Retiring during the whole deletion, so submit() refuses until the old
        // session is gone. The counts come out before Free is stored, since from then on a new
        // claim may write them.
        delete slot.lease.exchange(nullptr);
        state.destroyed.fetch_add(1);
        state.subtractTotals(slot);
        slot.state.store(SlotFree);
        state.notifyAll();
    }
}

void runRetirement(std::shared_ptr<State> state)
{
    for (;;) {
        const std::uint64_t told = state->changesTold();
        // After closing, nobody may be left to fetch a result. Dropping it here runs its lease's
        // deleter, which marks the slot Released in time for the pass that follows.
        if (state->closing.load())
            delete state->completedJob.exchange(nullptr);
        retireReleasedSlots(*state);
        // A job still in preparation or an unfetched result will need a teardown later, so this
        // thread stays for them. A lease held elsewhere also keeps it running until that lease is
        // dropped.
        if (state->closing.load() && state->allSlotsFree() && !state->busy.load() && !state->pendingJob.load()
            && !state->completedJob.load()) {
            state->leave();
            return;
        }
        state->sleep(told);
    }
}

bool claimSlot(LeaseSlot &slot)
{
    std::uint32_t expected = SlotFree;
    return slot.state.compare_exchange_strong(expected, SlotLeased);
}

// Gives a slot back after a failed reservation, taking its counts out while it is still leased.
void giveBack(State &state, LeaseSlot &slot)
{
    std::uint32_t expected = SlotLeased;
    // This succeeds only while the slot is still Leased. If a lease had already been built,
    // unwinding has run its deleter and the slot is Released; the retirement thread then does the
    // cleanup, and the counts are not subtracted twice.
    if (slot.state.compare_exchange_strong(expected, SlotRetiring)) {
        state.subtractTotals(slot);
        slot.state.store(SlotFree);
        state.notifyAll(); // a closing retirement waits for every slot to be free
    }
}

bool isMalformed(const AudioDeviceRequest &request)
{
    // budgetMs has to equal kBudgetMs exactly, not just stay below it. A stop context whose event
    // the system refused is turned away here as well.
    return !request.stamp.isHeld() || !request.ownershipWord || !request.cancelFlag || !request.stopContext
        || !request.stopContext->event || request.budgetMs != AudioDeviceRequest::kBudgetMs
        || request.inputClaims.size() > AudioDeviceRequest::kMaxInputClaims
        || request.outputClaims.size() > AudioDeviceRequest::kMaxOutputClaims
        || request.endpointSlotMask > AudioDeviceRequest::kMaxSlotMask;
}

bool slotHashesAgree(const AudioDeviceRequest &request)
{
    // Bit n of the mask must be set exactly when slot n has a mix hash. Mask 5 (binary 00101)
    // needs non-zero hashes in slots 0 and 2 and zeros in 1, 3 and 4.
    for (std::size_t slot = 0; slot < request.endpointSlotMixHash.size(); ++slot)
        if (((request.endpointSlotMask >> slot) & 1u) != (request.endpointSlotMixHash[slot] != 0 ? 1u : 0u))
            return false;
    return true;
}

} // namespace

std::shared_ptr<AudioDeviceWork> AudioDeviceWork::start(std::shared_ptr<SessionPreparation> preparation,
                                                        QString *error)
{
    bool expected = false;
    if (!startedOnce.compare_exchange_strong(expected, true))
        return {};
    auto state = std::make_shared<State>();
    state->preparation = std::move(preparation);
    // Both workers are counted before either is launched, so a thread that leaves quickly can't
    // take the counts below zero.
    state->workers.store(2);
    pendingWork.fetch_add(2);
    const ThreadLauncher launch = currentLauncher();
    QString reason;
    if (!launch([state] { runPreparation(state); }, reason)) {
        // Neither thread runs: nothing holds the work, and a later start may try again.
        state->workers.store(0);
        pendingWork.fetch_sub(2);
        startedOnce.store(false);
        if (error)
            *error = reason;
        return {};
    }
    if (!launch([state] { runRetirement(state); }, reason)) {
        // The preparation thread leaves on its own once it sees the work closing.
        state->closing.store(true);
        // Takes off the count of the retirement thread that was never made; the preparation thread
        // takes off its own.
        state->leave();
        state->notifyAll();
        startedOnce.store(false);
        if (error)
            *error = reason;
        return {};
    }
    return std::shared_ptr<AudioDeviceWork>(new AudioDeviceWork(std::move(state)));
}

AudioDeviceWork::AudioDeviceWork(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

// Does not wait for the threads, which keep the State alive themselves; waitForPendingWork() tells
// when they have gone.
AudioDeviceWork::~AudioDeviceWork()
{
    m_state->closing.store(true);
    m_state->notifyAll();
}

// The slot must already be claimed. The deleter captures the State, so a lease may outlive the
// AudioDeviceWork handle and still reach its slot.
std::shared_ptr<AudioSessionLease> AudioDeviceWork::makeSlotLease(std::size_t slot,
                                                                  std::unique_ptr<AudioSessionLease> lease)
{
    std::shared_ptr<State> state = m_state;
    // The deleter may run on any thread: it only parks the lease for the retirement thread.
    return std::shared_ptr<AudioSessionLease>(lease.release(), [state, slot](AudioSessionLease *released) {
        LeaseSlot &target = state->leaseSlots[slot];
        // The pointer goes in before the state, because the retirement thread takes it as soon as
        // it sees Released.
        target.lease.store(released);
        target.state.store(SlotReleased);
        state->notifyAll();
    });
}

bool AudioDeviceWork::submit(AudioDeviceRequest request, QString &error)
{
    State &state = *m_state;
    if (state.closing.load() || state.busy.load() || state.pendingJob.load() || state.completedJob.load()
        || !state.allSlotsFree()) {
        error = QStringLiteral("音频设备正在处理其他操作，请等待完成后重试");
        return false;
    }
    if (isMalformed(request)) {
        error = QStringLiteral("音频设备请求无效或超过容量，请检查设备绑定数量");
        return false;
    }
    if (!slotHashesAgree(request)) {
        error = QStringLiteral("虚拟输出槽与混音组声明不一致，请检查输出绑定");
        return false;
    }
    LeaseSlot &slot = state.leaseSlots[kSessionSlot];
    if (!claimSlot(slot)) {
        error = QStringLiteral("音频资源回收容量已满，请等待回收完成后重试");
        return false;
    }
    // The slot records what is added to the totals, so that freeing it subtracts the same numbers.
    slot.inputs = std::uint32_t(request.inputClaims.size());
    slot.outputs = std::uint32_t(request.outputClaims.size());
    slot.endpoints = 1;
    state.addTotals(slot);
    std::unique_ptr<PreparationJob> job;
    try {
        auto lease = std::make_unique<AudioSessionLease>(request.ownershipWord, request.stopContext);
        lease->dependencies[0] = request.dependencies;
        std::shared_ptr<AudioSessionLease> shared = makeSlotLease(kSessionSlot, std::move(lease));
        job = std::make_unique<PreparationJob>();
        job->lease = std::move(shared);
        // Moved last, because the lease above still reads the request's ownership word, stop
        // context and dependencies.
        job->request = std::move(request);
    } catch (const std::bad_alloc &) {
        job.reset();
        giveBack(state, slot);
        error = QStringLiteral("无法分配音频准备资源，请检查系统资源后重试");
        return false;
    }
    // Raised before the job becomes visible. In the reverse order a quick preparation could clear
    // busy first, and it would then stay true with nothing running.
    state.busy.store(true);
    state.submitted.fetch_add(1);
    state.pendingJob.store(job.release());
    state.notifyAll();
    return true;
}

std::shared_ptr<AudioSessionLease> AudioDeviceWork::reserveAuxiliaryRetirement(unsigned count, QString &error)
{
    State &state = *m_state;
    if (count > kMaxAuxiliaryItems || state.closing.load()) {
        error = QStringLiteral("音源回收请求无效或正在关闭");
        return {};
    }
    std::size_t index = kSlotCount;
    // Starts at 1 because slot 0 belongs to submit(); the first free slot ends the search.
    for (std::size_t k = 1; k < kSlotCount && index == kSlotCount; ++k)
        if (claimSlot(state.leaseSlots[k]))
            index = k;
    if (index == kSlotCount) {
        error = QStringLiteral("音源正在回收，请等待完成后重试");
        return {};
    }
    LeaseSlot &slot = state.leaseSlots[index];
    // Adds first, then checks and undoes the addition on refusal. With 98 reserved, 30 more are
    // accepted (98 is not above 128 - 30); with 99 they are refused. count is at most 64 here, so
    // the subtraction can't wrap. The total also holds the inputs of the session in slot 0, which
    // leave less room.
    const std::uint32_t before = state.reservedInputs.fetch_add(count);
    if (before > kMaxAuxiliaryTotal - count) {
        state.reservedInputs.fetch_sub(count);
        // The slot's own counts are not written yet, so it is freed directly instead of through
        // giveBack.
        slot.state.store(SlotFree);
        state.notifyAll();
        error = QStringLiteral("音源正在回收，请等待完成后重试");
        return {};
    }
    slot.inputs = count;
    slot.outputs = slot.endpoints = 0;
    try {
        return makeSlotLease(index, std::make_unique<AudioSessionLease>(nullptr, nullptr));
    } catch (const std::bad_alloc &) {
        giveBack(state, slot);
        error = QStringLiteral("无法分配音源回收资源");
        return {};
    }
}

std::shared_ptr<AudioSessionLease> AudioDeviceWork::reserveSourceRetirement(unsigned count, QString &error)
{
    // Refuses 0, which reserveAuxiliaryRetirement would accept and spend a slot on.
    if (count < 1 || count > kMaxAuxiliaryItems) {
        error = QStringLiteral("音源回收数量无效");
        return {};
    }
    return reserveAuxiliaryRetirement(count, error);
}

std::unique_ptr<PreparationJob> AudioDeviceWork::takeCompleted()
{
    // The exchange empties completedJob, so each result is handed out once.
    return std::unique_ptr<PreparationJob>(m_state->completedJob.exchange(nullptr));
}

bool AudioDeviceWork::isRetiring() const
{
    for (const LeaseSlot &slot : m_state->leaseSlots) {
        const std::uint32_t value = slot.state.load();
        // A lease still in use is not counted; only a dropped one is.
        if (value == SlotReleased || value == SlotRetiring)
            return true;
    }
    return false;
}

bool AudioDeviceWork::isIdle() const
{
    const State &state = *m_state;
    // busy is read before completedJob, the order in which the preparation thread finishes with
    // them reversed, so a job that is just ending still shows as one or the other.
    return !state.busy.load() && !state.pendingJob.load() && !state.completedJob.load() && state.allSlotsFree();
}

AudioDeviceWork::Status AudioDeviceWork::status() const
{
    // Each figure is read on its own while the threads go on, so together they need not describe
    // one moment.
    const State &state = *m_state;
    Status result;
    result.workers = state.workers.load();
    result.preparing = state.busy.load() ? 1 : 0;
    result.result = state.completedJob.load() ? 1 : 0;
    for (const LeaseSlot &slot : state.leaseSlots) {
        const std::uint32_t value = slot.state.load();
        result.reserved += value != SlotFree ? 1 : 0;
        result.retiring += value == SlotReleased || value == SlotRetiring ? 1 : 0;
    }
    result.reservedInputs = state.reservedInputs.load();
    result.reservedOutputs = state.reservedOutputs.load();
    result.reservedEndpoints = state.reservedEndpoints.load();
    result.submitted = state.submitted.load();
    result.completed = state.completed.load();
    result.destroyed = state.destroyed.load();
    return result;
}

bool AudioDeviceWork::waitForPendingWork(int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The count is tested before the deadline, so a wait of 0 ms still answers true when no thread
    // is left.
    while (pendingWork.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void AudioDeviceWork::setThreadLauncher(ThreadLauncher launcher)
{
    std::lock_guard lock(launcherMutex);
    // Takes effect from the next start(), which copies the launcher; an empty one restores
    // launchStdThread.
    threadLauncher = launcher ? std::move(launcher) : ThreadLauncher(launchStdThread);
}

void AudioDeviceWork::resetStartedOnceForTesting()
{
    // Clears just the flag: threads of an earlier work keep running and still count in
    // pendingWork.
    startedOnce.store(false);
}

} // namespace zolv::engine
