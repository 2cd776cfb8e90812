#pragma once

#include "plugins/control/control_close_receipt.h"

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace zolv::plugins {

// Control threads alive in the process: admitted and not yet ended (at most 64). The engine's
// bounded exit waits for it to reach 0.
extern std::atomic<quint64> liveControlWorkerCount;

// One detached control thread with a one-task mailbox. All control work of one plug-in instance runs
// on its worker, one task at a time; any thread may post. A worker also adopts one resource, which is
// then shared freely but always destroyed on the worker's thread, whoever drops the last reference.
// Destroying the last reference to the worker closes it: a task already posted still runs, then the
// thread ends.
class ControlWorker : public std::enable_shared_from_this<ControlWorker>
{
public:
    static constexpr quint64 kMaxLiveWorkers = 64;
    // An idle thread looks at its slots at least this often, so a lost signal costs no more.
    static constexpr int kWaitMilliseconds = 20;

    using CloseReceipt = ControlCloseReceipt;

    // A new worker with its thread running; empty when 64 are alive or the thread cannot start.
    static std::shared_ptr<ControlWorker> create();
    ~ControlWorker();
    ControlWorker(const ControlWorker &) = delete;
    ControlWorker &operator=(const ControlWorker &) = delete;

    // True when the thread will run `task`. Fails, dropping the task unrun, after the close, while an
    // earlier task waits in the slot untaken, or when the posted count is saturated.
    template <typename Task>
    bool post(Task &&task)
    {
        using Callable = std::decay_t<Task>;
        if (m_state->closed.load(std::memory_order_acquire) != 0)
            return false;
        return postTask(std::unique_ptr<Posted>(new PostedCallable<Callable>(std::forward<Task>(task))));
    }

    // Takes `resource` and returns a shared reference whose last release hands it back to this
    // worker's thread, where `finish` receives it (as a std::unique_ptr<T>, destroyed after the call
    // unless `finish` keeps it). One adoption per worker: a second one destroys its resource at once
    // and returns empty; an empty resource gives an empty reference.
    template <typename T, typename Finish>
    std::shared_ptr<T> adopt(std::unique_ptr<T> resource, Finish finish)
    {
        if (!resource)
            return {};
        if (m_adopted.exchange(true, std::memory_order_acq_rel)) {
            resource.reset();
            return {};
        }
        auto kept = std::make_shared<Finish>(std::move(finish));
        m_state->handler = [kept](void *pointer) { (*kept)(std::unique_ptr<T>(static_cast<T *>(pointer))); };
        m_state->receipt->flags.fetch_or(CloseReceipt::kBusyFlag, std::memory_order_acq_rel);
        return std::shared_ptr<T>(resource.release(), HandBack<T>{shared_from_this()});
    }

    std::shared_ptr<CloseReceipt> closeReceipt() const { return m_state->receipt; }

    // Tests only: the hand-back of an adopted resource stores it without signalling the thread, which
    // then finds it when its timed wait runs out.
    static void setHandBackSignalSuppressedForTest(bool suppressed);

private:
    struct Posted
    {
        virtual ~Posted() = default;
        virtual void run() = 0;
    };
    template <typename Callable>
    struct PostedCallable final : Posted
    {
        template <typename Task>
        explicit PostedCallable(Task &&task) : callable(std::forward<Task>(task)) {}
        void run() override { callable(); }
        Callable callable;
    };

public:
    // Shared by the worker object and its thread.
    struct State
    {
        std::mutex mutex;
        std::condition_variable wakeUp;
        std::atomic<Posted *> taskSlot{nullptr};
        std::atomic<quint8> closed{0};
        std::atomic<void *> eventSlot{nullptr};
        std::function<void(void *)> handler;
        std::shared_ptr<CloseReceipt> receipt;
    };

private:
    template <typename T>
    struct HandBack
    {
        // Released inside the call, so that the worker cannot close before its resource is back.
        mutable std::shared_ptr<ControlWorker> worker;
        void operator()(T *resource) const
        {
            std::shared_ptr<ControlWorker> owner = std::move(worker);
            owner->handBack(resource);
        }
    };

    explicit ControlWorker(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    bool postTask(std::unique_ptr<Posted> task);
    void handBack(void *resource);
    static void runLoop(const std::shared_ptr<State> &state);

    std::shared_ptr<State> m_state;
    std::atomic<bool> m_adopted{false};
};

} // namespace zolv::plugins
