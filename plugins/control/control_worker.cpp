/*
 * Runs the worker thread and the handover of tasks and resources to it. A poster raises the count
 * in the receipt and then fills the single slot; the thread empties the slot, runs the task and
 * lowers the count. The thread owns the shared state but not the worker object, so it can finish
 * its work after that object is gone.
 */
#include "plugins/control/control_worker.h"

#include <chrono>
#include <thread>

namespace zolv::plugins {

std::atomic<quint64> liveControlWorkerCount{0};

namespace {

// One below the largest 31-bit count, so adding 1 cannot reach the closed bit. A closed word is
// above this bound as well, so one comparison covers both refusals.
constexpr quint32 kMaxPostedCount = 0x7ffffffeu;
std::atomic<bool> handBackSignalSuppressed{false};

bool admitWorker()
{
    quint64 live = liveControlWorkerCount.load(std::memory_order_acquire);
    while (live < ControlWorker::kMaxLiveWorkers) {
        if (liveControlWorkerCount.compare_exchange_weak(live, live + 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

void handleHandBack(ControlWorker::State &state)
{
    void *resource = state.eventSlot.exchange(nullptr, std::memory_order_acq_rel);
    if (!resource)
        return;
    std::function<void(void *)> handler = std::move(state.handler);
    state.handler = nullptr;
    if (handler)
        handler(resource);
    // Destroys the handler and its captures before the busy flag clears, so a settled receipt
    // means that they are gone.
    handler = nullptr;
    state.receipt->flags.fetch_and(static_cast<quint8>(~ControlCloseReceipt::kBusyFlag), std::memory_order_acq_rel);
}

} // namespace

std::shared_ptr<ControlWorker> ControlWorker::create()
{
    if (!admitWorker())
        return {};
    try {
        auto state = std::make_shared<State>();
        state->receipt = std::make_shared<CloseReceipt>();
        std::shared_ptr<ControlWorker> worker(new ControlWorker(state));
        std::thread([state] { runLoop(state); }).detach();
        return worker;
    } catch (...) {
        // Gives back the place taken by admitWorker() when an allocation or the thread start
        // throws.
        liveControlWorkerCount.fetch_sub(1, std::memory_order_acq_rel);
        return {};
    }
}

ControlWorker::~ControlWorker()
{
    // Sets only the top bit; the count of a pending task remains until the thread has finished it.
    m_state->receipt->word.fetch_or(CloseReceipt::kClosedWord, std::memory_order_acq_rel);
    m_state->closed.store(1, std::memory_order_release);
    m_state->wakeUp.notify_one();
}

bool ControlWorker::postTask(std::unique_ptr<Posted> task)
{
    std::atomic<quint32> &word = m_state->receipt->word;
    quint32 posted = word.load(std::memory_order_acquire);
    do {
        if (posted > kMaxPostedCount)
            return false;
    } while (!word.compare_exchange_weak(posted, posted + 1, std::memory_order_acq_rel));
    // Counting comes first, since the thread could otherwise take the task and subtract before the
    // addition.
    Posted *empty = nullptr;
    if (!m_state->taskSlot.compare_exchange_strong(empty, task.get(), std::memory_order_acq_rel)) {
        word.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    task.release();
    m_state->wakeUp.notify_one();
    return true;
}

void ControlWorker::handBack(void *resource)
{
    m_state->eventSlot.store(resource, std::memory_order_release);
    if (!handBackSignalSuppressed.load(std::memory_order_relaxed))
        m_state->wakeUp.notify_one();
}

void ControlWorker::setHandBackSignalSuppressedForTest(bool suppressed)
{
    handBackSignalSuppressed.store(suppressed, std::memory_order_relaxed);
}

void ControlWorker::runLoop(const std::shared_ptr<State> &state)
{
    for (;;) {
        Posted *taken = nullptr;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
            state->wakeUp.wait_until(lock, deadline, [&state] {
                return state->closed.load(std::memory_order_acquire) != 0
                    || state->taskSlot.load(std::memory_order_acquire) != nullptr
                    || state->eventSlot.load(std::memory_order_acquire) != nullptr;
            });
            taken = state->taskSlot.exchange(nullptr, std::memory_order_acq_rel);
        }
        handleHandBack(*state);
        if (taken) {
            try {
                taken->run();
            } catch (...) {
            }
            // The task's captures die on this thread and before the count drops.
            delete taken;
            state->receipt->word.fetch_sub(1, std::memory_order_acq_rel);
        }
        if (state->closed.load(std::memory_order_acquire) == 0
            || state->taskSlot.load(std::memory_order_acquire) != nullptr)
            continue;
        break;
    }
    // The last task may have released the adopted resource after this round's check.
    handleHandBack(*state);
    liveControlWorkerCount.fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace zolv::plugins
