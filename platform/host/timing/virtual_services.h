#pragma once

#include "platform/host/timing/services.h"
#include "platform/host/timing/thread.h"
#include "platform/host/timing/virtual_clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zolv::platform::host {

// Services whose waits and timers run on a virtual clock. Time moves in one of two ways:
// - Manual stepping: a test thread calls advance(); time moves to each due time of a timer or a
//   wait's time-out in turn, and after each step advance() lets the participating threads run until
//   every one of them is blocked in a wait again with nothing signalled ("settled"). A test that
//   advances 10 ms thus sees exactly the timer wakes of those 10 ms, without sleeping.
// - Automatic stepping: whenever every participating thread is blocked with nothing signalled, the
//   clock jumps to the next due time. Work that runs on one thread (or on participants only)
//   then finishes as fast as it computes, however long its waits are. Once the clock is more than
//   kFreeRunAhead ahead of the real time since construction, it runs at most kPacedSpeedup times
//   as fast as real time: a step due later waits, in real time, until it is allowed. Participants
//   that poll with time-outs (a capture loop, a device pacer) would otherwise step for as long as a
//   test outside them waits on the real clock, taking a processor from that very test.
// Timers and wait time-outs due at one instant fire one at a time, in the order they were armed, each
// once the threads the one before woke wait again, so that those threads never race each other.
// Participants are the threads started through startThread, threads holding a Participant, and any
// thread while it is inside a wait of these services. The stepping thread must not be one. A
// participant blocked in Thread::join() on a thread started here counts as waiting until that thread
// has ended.
//
// Thread use: every member may be called from any thread; advance() and settle() by one test thread.
class VirtualServices final : public Services
{
public:
    enum class Stepping { Manual, Automatic };

    // How long advance() and settle() wait, in real time, for the participants to settle.
    static constexpr std::chrono::milliseconds kSettleLimit{10000};
    // Automatic stepping: how far the clock may run ahead of real time unpaced, and how fast it may
    // run beyond that.
    static constexpr std::chrono::seconds kFreeRunAhead{120};
    static constexpr qint64 kPacedSpeedup = 100;

    explicit VirtualServices(Stepping stepping = Stepping::Manual, qint64 startNanoseconds = 0);
    ~VirtualServices() override;

    VirtualClock &clock() override { return m_clock; }
    std::unique_ptr<Timer> createTimer() override;
    Timer *threadTimer() override;
    quint32 waitAny(std::span<WaitHandle *const> handles, quint32 timeoutMs) override;
    bool startThread(Thread &thread, std::function<void()> body, const ThreadOptions &options = {}) override;
    bool usesRealtimeClass() const override { return false; }

    // False: timers made from now on report that a plain timer stood in for the high-resolution one.
    void setTimersHighResolution(bool highResolution);
    // Makes the next `count` timer creations fail.
    void failNextTimers(int count);

    // Manual stepping (see above); false when the participants did not settle within kSettleLimit.
    bool advance(std::chrono::nanoseconds duration);
    // Waits until the participants have settled, without moving time.
    bool settle();

    // Counts the calling thread as a participant while it lives.
    class Participant
    {
    public:
        explicit Participant(VirtualServices &services);
        ~Participant();
        Participant(const Participant &) = delete;
        Participant &operator=(const Participant &) = delete;

    private:
        VirtualServices &m_services;
        VirtualServices *m_previous;
        JoinObserver *m_previousJoinObserver;
    };

private:
    class VirtualTimer;
    struct Waiter;

    class JoinWatch final : public JoinObserver
    {
    public:
        explicit JoinWatch(VirtualServices &services)
            : m_services(services)
        {
        }
        void joinStarts(quint32 joinedId) override;
        void joinEnded(quint32 joinedId) override;

    private:
        VirtualServices &m_services;
    };

    static constexpr qint64 kNever = INT64_MAX;

    void enterParticipation();
    void leaveParticipation();
    void endThread();
    qint64 nextDueLocked() const;
    void fireLocked();
    bool settledLocked() const;
    void changedLocked();
    // True when a step to `next` must wait for real time to catch up; the pacing thread takes it then.
    bool pacedLocked(qint64 next);
    void paceSteps();

    VirtualClock m_clock;
    const Stepping m_stepping;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<VirtualTimer *> m_timers;
    std::vector<Waiter *> m_waiters;
    int m_participants = 0;
    std::vector<quint32> m_runningThreads; // ids of the threads started here that have not ended
    std::vector<quint32> m_joins;          // per participant blocked in a join: the id it joins
    JoinWatch m_joinWatch{*this};
    std::uint64_t m_armings = 0; // timer arms and wait deadlines so far: who goes first at one instant
    bool m_timersHighResolution = true;
    int m_timerFailuresPending = 0;
    std::map<quint32, std::unique_ptr<Timer>> m_threadTimers;
    const std::chrono::steady_clock::time_point m_realStart = std::chrono::steady_clock::now();
    const qint64 m_virtualStart;
    std::chrono::steady_clock::time_point m_pacedStep = std::chrono::steady_clock::time_point::max();
    std::condition_variable m_pacedStepChanged;
    bool m_closing = false;
    std::thread m_pacer; // started when a step first has to wait
};

} // namespace zolv::platform::host
