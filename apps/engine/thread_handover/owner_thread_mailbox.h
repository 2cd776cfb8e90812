#pragma once

#include "apps/engine/thread_handover/owner_thread_wakeup.h"

#include <QMetaObject>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// Results that other threads send back to one owner: each is taken on the owner's thread, in the
// order sent, one a turn of its event loop. A result passes under the mailbox's lock and its arrival
// is a queued call by name (OwnerThreadWakeup), so that the thread sanitizer sees the hand-over.
//
// When the owner goes first, a result sent since stays with its sender (`send` is false), and one
// sent but not yet taken goes to `abandon` on the owner's thread as the mailbox is destroyed.
//
// Thread use: construct and destroy on the owner's thread, which needs an event loop; `take` and
// `abandon` run there. A Sender may be copied to and used on any thread, and may outlive the mailbox.
namespace zolv::engine {

template <typename Result>
class OwnerThreadMailbox
{
    struct Shared {
        std::mutex mutex; // results, wakeup
        std::deque<Result> results;
        OwnerThreadWakeup *wakeup = nullptr; // null once the mailbox has gone
    };

public:
    class Sender
    {
    public:
        // Hands the result over, moving from it; false, leaving it untouched, once the mailbox has gone.
        bool send(Result &result) const
        {
            const std::lock_guard lock(m_shared->mutex);
            if (!m_shared->wakeup)
                return false;
            m_shared->results.push_back(std::move(result));
            // Under the lock, which the mailbox takes to clear the wakeup before destroying it.
            QMetaObject::invokeMethod(m_shared->wakeup, "takeOne", Qt::QueuedConnection);
            return true;
        }

    private:
        friend class OwnerThreadMailbox;
        explicit Sender(std::shared_ptr<Shared> shared)
            : m_shared(std::move(shared))
        {
        }

        std::shared_ptr<Shared> m_shared;
    };

    OwnerThreadMailbox(std::function<void(Result)> take, std::function<void(Result)> abandon)
        : m_shared(std::make_shared<Shared>())
        , m_take(std::move(take))
        , m_abandon(std::move(abandon))
        , m_wakeup([this] { takeOne(); })
    {
        m_shared->wakeup = &m_wakeup;
    }

    ~OwnerThreadMailbox()
    {
        std::deque<Result> untaken;
        {
            const std::lock_guard lock(m_shared->mutex);
            m_shared->wakeup = nullptr;
            untaken.swap(m_shared->results);
        }
        // The wakeup's queued calls die with it.
        for (Result &result : untaken)
            if (m_abandon)
                m_abandon(std::move(result));
    }

    OwnerThreadMailbox(const OwnerThreadMailbox &) = delete;
    OwnerThreadMailbox &operator=(const OwnerThreadMailbox &) = delete;

    Sender sender() const { return Sender(m_shared); }

private:
    void takeOne()
    {
        std::optional<Result> result;
        {
            const std::lock_guard lock(m_shared->mutex);
            if (m_shared->results.empty())
                return;
            result.emplace(std::move(m_shared->results.front()));
            m_shared->results.pop_front();
        }
        if (m_take)
            m_take(std::move(*result));
    }

    const std::shared_ptr<Shared> m_shared;
    const std::function<void(Result)> m_take;
    const std::function<void(Result)> m_abandon;
    OwnerThreadWakeup m_wakeup;
};

} // namespace zolv::engine
