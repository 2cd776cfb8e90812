#include "platform/host/timing/virtual_services.h"

#include "platform/host/timing/event.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/vocabulary/hresult.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <poll.h>
#include <utility>
#include <vector>

namespace zolv::platform::host {

namespace {

// The services whose participant the calling thread is, if any.
thread_local VirtualServices *participantOf = nullptr;

// Each thread's own wake-up event for virtual waits, closed when the thread ends.
Event &threadWakeEvent()
{
    thread_local Event wake(EventReset::Automatic);
    return wake;
}

} // namespace

// A one-shot timer on the virtual clock: an auto-reset event that the services set when the clock
// reaches the due time.
class VirtualServices::VirtualTimer final : public Timer
{
public:
    VirtualTimer(VirtualServices &services, bool highResolution)
        : m_services(services)
        , m_highResolution(highResolution)
    {
    }

    ~VirtualTimer() override
    {
        const std::lock_guard lock(m_services.m_mutex);
        auto &timers = m_services.m_timers;
        timers.erase(std::remove(timers.begin(), timers.end(), this), timers.end());
    }

    bool armRelative(qint64 due100ns) override
    {
        if (!m_event.isOpen()) {
            setLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        const std::lock_guard lock(m_services.m_mutex);
        m_event.reset();
        m_due = m_services.m_clock.nanoseconds() + std::max<qint64>(due100ns, 0) * kNanosecondsPer100ns;
        m_order = ++m_services.m_armings;
        m_armed = true;
        if (m_due <= m_services.m_clock.nanoseconds())
            fire();
        m_services.changedLocked();
        return true;
    }

    WaitHandle &handle() override { return m_event; }
    bool isHighResolution() const override { return m_highResolution; }
    bool isOpen() const { return m_event.isOpen(); }

    // Called with the services' mutex held.
    bool armed() const { return m_armed; }
    qint64 due() const { return m_due; }
    std::uint64_t order() const { return m_order; }
    void fire()
    {
        m_armed = false;
        m_event.set();
    }

private:
    VirtualServices &m_services;
    const bool m_highResolution;
    Event m_event{EventReset::Automatic};
    qint64 m_due = 0;
    std::uint64_t m_order = 0;
    bool m_armed = false;
};

struct VirtualServices::Waiter {
    std::span<WaitHandle *const> handles;
    qint64 deadline = kNever;
    Event *wake = nullptr;
    bool woken = false;
    std::uint64_t order = 0; // when its deadline was set, counted with the timers' arms
};

VirtualServices::VirtualServices(Stepping stepping, qint64 startNanoseconds)
    : m_clock(startNanoseconds)
    , m_stepping(stepping)
    , m_virtualStart(startNanoseconds)
{
}

VirtualServices::~VirtualServices()
{
    {
        const std::lock_guard lock(m_mutex);
        m_closing = true;
        m_pacedStepChanged.notify_all();
    }
    if (m_pacer.joinable())
        m_pacer.join();
    // The per-thread timers unregister themselves, so they go while the lists still exist.
    m_threadTimers.clear();
}

std::unique_ptr<Timer> VirtualServices::createTimer()
{
    const std::lock_guard lock(m_mutex);
    if (m_timerFailuresPending > 0) {
        --m_timerFailuresPending;
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto timer = std::make_unique<VirtualTimer>(*this, m_timersHighResolution);
    if (!timer->isOpen())
        return nullptr;
    m_timers.push_back(timer.get());
    return timer;
}

Timer *VirtualServices::threadTimer()
{
    const quint32 thread = Thread::currentId();
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_threadTimers.find(thread);
        if (found != m_threadTimers.end())
            return found->second.get();
    }
    std::unique_ptr<Timer> timer = createTimer();
    if (!timer)
        return nullptr;
    const std::lock_guard lock(m_mutex);
    Timer *result = timer.get();
    m_threadTimers[thread] = std::move(timer);
    return result;
}

void VirtualServices::setTimersHighResolution(bool highResolution)
{
    const std::lock_guard lock(m_mutex);
    m_timersHighResolution = highResolution;
}

void VirtualServices::failNextTimers(int count)
{
    const std::lock_guard lock(m_mutex);
    m_timerFailuresPending = std::max(count, 0);
}

quint32 VirtualServices::waitAny(std::span<WaitHandle *const> handles, quint32 timeoutMs)
{
    quint32 taken = acquireFirstSignalled(handles);
    if (taken != kWaitTimeout || timeoutMs == 0)
        return taken;
    constexpr std::size_t kMaximumHandles = 64;
    if (handles.size() > kMaximumHandles) {
        setLastError(ERROR_INVALID_PARAMETER);
        return kWaitFailed;
    }
    const qint64 deadline = timeoutMs == kInfiniteWait
        ? kNever
        : m_clock.nanoseconds() + qint64(timeoutMs) * kNanosecondsPerMillisecond;
    const bool visiting = participantOf != this;
    Waiter waiter{handles, deadline, &threadWakeEvent(), false, 0};
    pollfd entries[kMaximumHandles + 1];
    for (;;) {
        bool due = false; // the waiter's own flag belongs to the lock holder once it is listed
        {
            const std::lock_guard lock(m_mutex);
            if (visiting)
                ++m_participants;
            due = m_clock.nanoseconds() >= deadline;
            waiter.woken = due;
            if (waiter.order == 0)
                waiter.order = ++m_armings;
            m_waiters.push_back(&waiter);
            changedLocked();
        }
        if (!due) {
            for (std::size_t i = 0; i < handles.size(); ++i)
                entries[i] = pollfd{handles[i]->descriptor(), POLLIN, 0};
            entries[handles.size()] = pollfd{waiter.wake->descriptor(), POLLIN, 0};
            while (::poll(entries, nfds_t(handles.size() + 1), -1) < 0 && errno == EINTR) {
            }
        }
        {
            const std::lock_guard lock(m_mutex);
            m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), &waiter), m_waiters.end());
            if (visiting)
                --m_participants;
            // Only a wake sets the event, so it is left clear for the next wait.
            if (waiter.woken)
                waiter.wake->reset();
            changedLocked();
        }
        taken = acquireFirstSignalled(handles);
        if (taken != kWaitTimeout)
            return taken;
        if (m_clock.nanoseconds() >= deadline)
            return kWaitTimeout;
    }
}

bool VirtualServices::startThread(Thread &thread, std::function<void()> body, const ThreadOptions &options)
{
    // Counted before it runs, so that a step taken right after the start waits for it.
    enterParticipation();
    // Listed as running before start returns, so that a join right after it counts as a wait.
    const auto listed = std::make_shared<std::atomic<bool>>(false);
    const bool started = thread.start(
        [this, listed, body = std::move(body)] {
            {
                const std::lock_guard lock(m_mutex);
                m_runningThreads.push_back(Thread::currentId());
            }
            listed->store(true, std::memory_order_release);
            listed->notify_all();
            participantOf = this;
            JoinObserver *const previousJoinObserver = Thread::observeJoins(&m_joinWatch);
            body();
            Thread::observeJoins(previousJoinObserver);
            participantOf = nullptr;
            std::unique_ptr<Timer> ownTimer; // destroyed outside the lock, which its destructor takes
            {
                const std::lock_guard lock(m_mutex);
                const auto found = m_threadTimers.find(Thread::currentId());
                if (found != m_threadTimers.end()) {
                    ownTimer = std::move(found->second);
                    m_threadTimers.erase(found);
                }
            }
            ownTimer.reset();
            endThread();
        },
        options);
    if (started)
        listed->wait(false, std::memory_order_acquire);
    else
        leaveParticipation();
    return started;
}

void VirtualServices::enterParticipation()
{
    const std::lock_guard lock(m_mutex);
    ++m_participants;
    changedLocked();
}

void VirtualServices::leaveParticipation()
{
    const std::lock_guard lock(m_mutex);
    --m_participants;
    changedLocked();
}

void VirtualServices::endThread()
{
    const std::lock_guard lock(m_mutex);
    const quint32 self = Thread::currentId();
    m_runningThreads.erase(std::remove(m_runningThreads.begin(), m_runningThreads.end(), self), m_runningThreads.end());
    // Its joiners run again from here, in the same step, so that time cannot move in between.
    m_joins.erase(std::remove(m_joins.begin(), m_joins.end(), self), m_joins.end());
    --m_participants;
    changedLocked();
}

void VirtualServices::JoinWatch::joinStarts(quint32 joinedId)
{
    const std::lock_guard lock(m_services.m_mutex);
    const auto &running = m_services.m_runningThreads;
    // A thread outside these services may run for as long as it likes: its joiner stays busy.
    if (std::find(running.begin(), running.end(), joinedId) == running.end())
        return;
    m_services.m_joins.push_back(joinedId);
    m_services.changedLocked();
}

void VirtualServices::JoinWatch::joinEnded(quint32 joinedId)
{
    const std::lock_guard lock(m_services.m_mutex);
    auto &joins = m_services.m_joins;
    const auto found = std::find(joins.begin(), joins.end(), joinedId);
    if (found != joins.end())
        joins.erase(found);
    m_services.changedLocked();
}

VirtualServices::Participant::Participant(VirtualServices &services)
    : m_services(services)
    , m_previous(participantOf)
    , m_previousJoinObserver(Thread::observeJoins(&services.m_joinWatch))
{
    participantOf = &services;
    services.enterParticipation();
}

VirtualServices::Participant::~Participant()
{
    Thread::observeJoins(m_previousJoinObserver);
    participantOf = m_previous;
    m_services.leaveParticipation();
}

qint64 VirtualServices::nextDueLocked() const
{
    qint64 next = kNever;
    for (const VirtualTimer *timer : m_timers) {
        if (timer->armed())
            next = std::min(next, timer->due());
    }
    for (const Waiter *waiter : m_waiters) {
        if (!waiter->woken)
            next = std::min(next, waiter->deadline);
    }
    return next;
}

void VirtualServices::fireLocked()
{
    // One at a time: the earliest due, and of those due together the one armed first. The next fires
    // once the threads it woke wait again, so threads due at one instant never race each other.
    using Key = std::pair<qint64, std::uint64_t>;
    const qint64 now = m_clock.nanoseconds();
    std::optional<Key> first;
    VirtualTimer *timerToFire = nullptr;
    Waiter *waiterToWake = nullptr;
    for (VirtualTimer *timer : m_timers) {
        const Key key{timer->due(), timer->order()};
        if (timer->armed() && key.first <= now && (!first || key < *first)) {
            first = key;
            timerToFire = timer;
        }
    }
    for (Waiter *waiter : m_waiters) {
        const Key key{waiter->deadline, waiter->order};
        if (!waiter->woken && key.first <= now && (!first || key < *first)) {
            first = key;
            timerToFire = nullptr;
            waiterToWake = waiter;
        }
    }
    if (timerToFire)
        timerToFire->fire();
    if (waiterToWake) {
        waiterToWake->woken = true;
        waiterToWake->wake->set();
    }
}

bool VirtualServices::settledLocked() const
{
    if (int(m_waiters.size() + m_joins.size()) != m_participants)
        return false;
    if (std::any_of(m_waiters.begin(), m_waiters.end(), [](const Waiter *waiter) { return waiter->woken; }))
        return false;
    // A signalled handle means its waiter is about to run. Every step asks this of every waiter, so
    // all their handles go into one poll: a call per handle was most of a simulated run's system time.
    // The list is the calling thread's, kept from one check to the next: it grows only with the
    // number of waiters.
    thread_local std::vector<pollfd> entries;
    entries.clear();
    for (const Waiter *waiter : m_waiters) {
        for (const WaitHandle *handle : waiter->handles)
            entries.push_back(pollfd{handle->descriptor(), POLLIN, 0});
        entries.push_back(pollfd{waiter->wake->descriptor(), POLLIN, 0});
    }
    int ready = 0;
    while ((ready = ::poll(entries.data(), nfds_t(entries.size()), 0)) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        return true;
    // Only readable counts as signalled, as for a single handle: a hung-up or closed one does not.
    return std::none_of(entries.begin(), entries.end(),
                        [](const pollfd &entry) { return (entry.revents & POLLIN) != 0; });
}

void VirtualServices::changedLocked()
{
    // Time jumps only for a thread that waits; with nobody waiting there is nothing to wake.
    // A timer that nobody waits on wakes nobody: time then goes on to the next one due, at once.
    while (m_stepping == Stepping::Automatic && !m_waiters.empty() && settledLocked()) {
        const qint64 next = nextDueLocked();
        if (next == kNever)
            break;
        const qint64 now = m_clock.nanoseconds();
        if (next > now) {
            if (pacedLocked(next))
                break;
            m_clock.advance(std::chrono::nanoseconds(next - now));
        }
        fireLocked();
    }
    m_changed.notify_all();
}

bool VirtualServices::pacedLocked(qint64 next)
{
    const qint64 beyondFreeRun = next - m_virtualStart - std::chrono::nanoseconds(kFreeRunAhead).count();
    if (beyondFreeRun <= 0)
        return false;
    const auto allowedAt = m_realStart + std::chrono::nanoseconds(beyondFreeRun / kPacedSpeedup);
    if (allowedAt <= std::chrono::steady_clock::now())
        return false;
    m_pacedStep = allowedAt;
    if (!m_pacer.joinable())
        m_pacer = std::thread([this] { paceSteps(); });
    m_pacedStepChanged.notify_all();
    return true;
}

void VirtualServices::paceSteps()
{
    // Not a participant: it steps as an outside thread arming a timer does, once the step is allowed.
    std::unique_lock lock(m_mutex);
    while (!m_closing) {
        if (std::chrono::steady_clock::now() >= m_pacedStep) {
            m_pacedStep = std::chrono::steady_clock::time_point::max();
            changedLocked();
            continue;
        }
        if (m_pacedStep == std::chrono::steady_clock::time_point::max())
            m_pacedStepChanged.wait(lock);
        else
            m_pacedStepChanged.wait_until(lock, m_pacedStep);
    }
}

bool VirtualServices::settle()
{
    std::unique_lock lock(m_mutex);
    const auto limit = std::chrono::steady_clock::now() + kSettleLimit;
    // Signals set by a participant reach no condition variable, so look again every millisecond.
    while (!settledLocked()) {
        if (std::chrono::steady_clock::now() >= limit)
            return false;
        m_changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

bool VirtualServices::advance(std::chrono::nanoseconds duration)
{
    const qint64 target = m_clock.nanoseconds() + std::max<qint64>(duration.count(), 0);
    for (;;) {
        if (!settle())
            return false;
        const std::lock_guard lock(m_mutex);
        const qint64 now = m_clock.nanoseconds();
        const qint64 next = nextDueLocked();
        if (next > target) {
            if (target > now)
                m_clock.advance(std::chrono::nanoseconds(target - now));
            break;
        }
        if (next > now)
            m_clock.advance(std::chrono::nanoseconds(next - now));
        fireLocked();
    }
    return settle();
}

} // namespace zolv::platform::host
