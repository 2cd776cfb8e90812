#include "platform/host/timing/event.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_result.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace test_host_virtual_services {

using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kMillisecond = kNanosecondsPerMillisecond;

// A paced loop as an audio thread runs it: arm the one-shot timer for the next period, wait for the
// timer or the stop event, note the time of each tick.
struct PacedLoop {
    PacedLoop(VirtualServices &services, qint64 period100ns)
        : services(services)
        , period100ns(period100ns)
    {
    }

    VirtualServices &services;
    qint64 period100ns;
    Event stop{EventReset::Manual};
    std::vector<qint64> ticks;
    Thread thread;

    void start()
    {
        QVERIFY(services.startThread(thread, [this] {
            std::unique_ptr<Timer> timer = services.createTimer();
            WaitHandle *const list[] = {&stop, &timer->handle()};
            for (;;) {
                timer->armRelative(period100ns);
                if (services.waitAny(list, kInfiniteWait) != kWaitObject0 + 1)
                    return;
                ticks.push_back(services.clock().nanoseconds());
            }
        }));
    }

    void finish()
    {
        stop.set();
        QVERIFY(thread.join());
    }
};

// Threads woken one at a time: which ran, in order, and whether one turned up while another was
// still inside its visit (given real time to do so, had it been woken as well).
struct SoloVisits {
    std::mutex mutex;
    std::condition_variable arrived;
    std::string order;
    int inside = 0;
    bool overlapped = false;

    void visit(char who, std::chrono::milliseconds window)
    {
        std::unique_lock lock(mutex);
        order += who;
        ++inside;
        arrived.notify_all();
        overlapped = arrived.wait_for(lock, window, [&] { return inside > 1; }) || overlapped;
        --inside;
    }
};

} // namespace

class TestHostVirtualServices : public QObject
{
    Q_OBJECT

private slots:
    void manualSteppingShowsExactlyTheTicksOfTheInterval()
    {
        VirtualServices services;
        PacedLoop loop{services, 10000}; // 1 ms
        loop.start();
        QVERIFY(services.advance(10ms));
        QCOMPARE(loop.ticks.size(), std::size_t(10));
        QVERIFY(services.advance(2500us));
        QCOMPARE(loop.ticks.size(), std::size_t(12));
        QCOMPARE(services.clock().nanoseconds(), 12500 * qint64(1000));
        for (std::size_t i = 0; i < loop.ticks.size(); ++i)
            QCOMPARE(loop.ticks[i], qint64(i + 1) * kMillisecond);
        loop.finish();
    }

    void manualSteppingStopsAtEveryWaitTimeOut()
    {
        VirtualServices services;
        Event never(EventReset::Automatic);
        std::atomic<bool> quit{false};
        std::vector<qint64> timeouts;
        Thread thread;
        QVERIFY(services.startThread(thread, [&] {
            while (!quit.load()) {
                if (services.waitOne(never, 3) == kWaitTimeout)
                    timeouts.push_back(services.clock().nanoseconds());
            }
        }));
        QVERIFY(services.advance(10ms));
        QCOMPARE(timeouts, (std::vector<qint64>{3 * kMillisecond, 6 * kMillisecond, 9 * kMillisecond}));
        quit.store(true);
        never.set();
        QVERIFY(thread.join());
        QCOMPARE(services.clock().nanoseconds(), 10 * kMillisecond);
    }

    void automaticSteppingFinishesLongWaitsAtOnce()
    {
        // A wait taken on the real clock would last the whole time-out; a loaded machine (or a
        // sanitizer build) may take a few seconds for the thread, but never half of it.
        constexpr quint32 kVirtualWaitMs = 20000;
        VirtualServices services(VirtualServices::Stepping::Automatic);
        Event never(EventReset::Manual);
        QElapsedTimer real;
        real.start();
        quint32 result = kWaitFailed;
        Thread thread;
        QVERIFY(services.startThread(thread, [&] { result = services.waitOne(never, kVirtualWaitMs); }));
        QVERIFY(thread.join());
        QCOMPARE(result, kWaitTimeout);
        QCOMPARE(services.clock().nanoseconds(), kVirtualWaitMs * kMillisecond);
        QVERIFY2(real.elapsed() < kVirtualWaitMs / 2, qPrintable(QString::number(real.elapsed())));
    }

    // A participant that polls with time-outs for ever, as a capture loop does, while the test
    // waits on the real clock: the clock leaves the free run behind, step by step as real time
    // passes, and beyond it keeps within the paced speed-up of the real time since construction.
    void automaticSteppingIsPacedBeyondTheFreeRun()
    {
        constexpr qint64 kFreeRun = std::chrono::nanoseconds(VirtualServices::kFreeRunAhead).count();
        constexpr qint64 kRounding = 1000; // the allowed instant is rounded down to a nanosecond of real time
        const auto constructed = std::chrono::steady_clock::now(); // no later than the services' own start
        VirtualServices services(VirtualServices::Stepping::Automatic);
        Event never(EventReset::Manual);
        std::atomic<bool> quit{false};
        Thread thread;
        QVERIFY(services.startThread(thread, [&] {
            while (!quit.load())
                services.waitOne(never, 250);
        }));
        auto stop = qScopeGuard([&] {
            quit.store(true);
            never.set();
            thread.join();
        });
        QVERIFY(QTest::qWaitFor([&] { return services.clock().nanoseconds() > kFreeRun + kNanosecondsPerSecond; }, 10000));
        for (int sample = 0; sample < 10; ++sample) {
            QThread::msleep(5);
            const qint64 virtualNs = services.clock().nanoseconds();
            const qint64 realNs = std::chrono::nanoseconds(std::chrono::steady_clock::now() - constructed).count();
            QVERIFY2(virtualNs <= kFreeRun + VirtualServices::kPacedSpeedup * realNs + kRounding,
                     qPrintable(QStringLiteral("%1 ns virtual after %2 ns real").arg(virtualNs).arg(realNs)));
        }
    }

    void aParticipantThatIsBusyHoldsTimeStill()
    {
        VirtualServices services(VirtualServices::Stepping::Automatic);
        Event wake(EventReset::Automatic);
        quint32 result = kWaitFailed;
        Thread thread;
        {
            VirtualServices::Participant busy(services);
            QVERIFY(services.startThread(thread, [&] { result = services.waitOne(wake, 100); }));
            QThread::msleep(20);
            QCOMPARE(services.clock().nanoseconds(), qint64(0));
            wake.set();
            QVERIFY(thread.join());
        }
        QCOMPARE(result, kWaitObject0);
        QCOMPARE(services.clock().nanoseconds(), qint64(0));
    }

    // A timer and a wait time-out due at the same instant: the one armed first runs alone until it
    // waits again (here: ends), then the other. Woken together, their order would be the host's.
    void wakesDueTogetherRunOneAtATimeInArmingOrder_data()
    {
        QTest::addColumn<bool>("timerArmedFirst");
        QTest::newRow("timer armed first") << true;
        QTest::newRow("time-out armed first") << false;
    }

    void wakesDueTogetherRunOneAtATimeInArmingOrder()
    {
        QFETCH(bool, timerArmedFirst);
        VirtualServices services;
        SoloVisits visits;
        const auto visit = [&](char who) { visits.visit(who, 200ms); };
        Event never(EventReset::Manual);
        Thread timerThread, timeoutThread;
        const auto startTimerThread = [&] {
            QVERIFY(services.startThread(timerThread, [&] {
                std::unique_ptr<Timer> timer = services.createTimer();
                timer->armRelative(10 * kMillisecond / kNanosecondsPer100ns);
                if (services.waitOne(timer->handle(), kInfiniteWait) == kWaitObject0)
                    visit('T');
            }));
        };
        const auto startTimeoutThread = [&] {
            QVERIFY(services.startThread(timeoutThread, [&] {
                if (services.waitOne(never, 10) == kWaitTimeout)
                    visit('W');
            }));
        };
        if (timerArmedFirst)
            startTimerThread();
        else
            startTimeoutThread();
        QVERIFY(services.settle());
        if (timerArmedFirst)
            startTimeoutThread();
        else
            startTimerThread();
        QVERIFY(services.advance(10ms));
        QVERIFY(timerThread.join());
        QVERIFY(timeoutThread.join());
        QCOMPARE(visits.order, std::string(timerArmedFirst ? "TW" : "WT"));
        QVERIFY(!visits.overlapped);
        QCOMPARE(services.clock().nanoseconds(), 10 * kMillisecond);
    }

    // Threads waiting on lists of handles, their timers due together and armed in the reverse of the
    // order they went to wait: each timer's thread runs alone, in arming order, wherever its waiter
    // stands among the waiters and its timer in its list, with either stepping.
    void aFiredHandleHoldsTheClockWhereverItIsListed_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<int>("timerPosition");
        for (const bool automatic : {false, true}) {
            const char *stepping = automatic ? "automatic" : "manual";
            QTest::addRow("%s, timer first", stepping) << automatic << 0;
            QTest::addRow("%s, timer in the middle", stepping) << automatic << 1;
            QTest::addRow("%s, timer last", stepping) << automatic << 2;
        }
    }

    void aFiredHandleHoldsTheClockWhereverItIsListed()
    {
        QFETCH(bool, automatic);
        QFETCH(int, timerPosition);
        constexpr int kThreads = 3;
        VirtualServices services(automatic ? VirtualServices::Stepping::Automatic : VirtualServices::Stepping::Manual);
        SoloVisits visits;
        Event before(EventReset::Manual), after(EventReset::Manual);
        std::unique_ptr<Timer> timers[kThreads];
        Thread threads[kThreads];
        auto joinAll = qScopeGuard([&] {
            before.set(); // ends the waits if the clock stalls, so that a failure is reported
            for (Thread &thread : threads) {
                if (thread.joinable())
                    thread.join();
            }
        });
        for (int i = 0; i < kThreads; ++i) {
            timers[i] = services.createTimer();
            QVERIFY(timers[i]);
            QVERIFY(services.startThread(threads[i], [&, i] {
                WaitHandle *list[] = {&before, &after};
                std::vector<WaitHandle *> handles(list, list + 2);
                handles.insert(handles.begin() + timerPosition, &timers[i]->handle());
                if (services.waitAny(handles, kInfiniteWait) == kWaitObject0 + quint32(timerPosition))
                    visits.visit(char('0' + i), 100ms);
            }));
            QVERIFY(services.settle()); // listed in start order: nothing is armed, nothing steps
        }
        {
            VirtualServices::Participant holdsTime(services);
            for (int i = kThreads - 1; i >= 0; --i)
                QVERIFY(timers[i]->armRelative(10 * kMillisecond / kNanosecondsPer100ns));
        }
        if (!automatic)
            QVERIFY(services.advance(10ms));
        for (Thread &thread : threads)
            QVERIFY(thread.join());
        joinAll.dismiss();
        QCOMPARE(visits.order, std::string("210"));
        QVERIFY(!visits.overlapped);
        QCOMPARE(services.clock().nanoseconds(), 10 * kMillisecond);
    }

    // After a timer that wakes nobody, a waited-on timer still fires, whichever was armed first: due
    // with it, or later (a capture thread's pump timer left armed while it stops its inner capture).
    void aTimerNobodyWaitsOnHoldsUpNothingDueWithIt_data()
    {
        QTest::addColumn<qint64>("unwatchedDueMs");
        QTest::newRow("due together") << qint64(10);
        QTest::newRow("due before") << qint64(4);
    }

    void aTimerNobodyWaitsOnHoldsUpNothingDueWithIt()
    {
        QFETCH(qint64, unwatchedDueMs);
        VirtualServices services(VirtualServices::Stepping::Automatic);
        Event stop(EventReset::Manual);
        std::promise<quint32> result;
        std::future<quint32> woken = result.get_future();
        Thread thread;
        QVERIFY(services.startThread(thread, [&] {
            std::unique_ptr<Timer> unwatched = services.createTimer();
            std::unique_ptr<Timer> watched = services.createTimer();
            unwatched->armRelative(unwatchedDueMs * kMillisecond / kNanosecondsPer100ns);
            watched->armRelative(10 * kMillisecond / kNanosecondsPer100ns);
            WaitHandle *const list[] = {&stop, &watched->handle()};
            result.set_value(services.waitAny(list, kInfiniteWait));
        }));
        // Generous real time: only a stalled clock takes it.
        const bool finished = woken.wait_for(10s) == std::future_status::ready;
        stop.set();
        QVERIFY(thread.join());
        QVERIFY(finished);
        QCOMPARE(woken.get(), kWaitObject0 + 1);
        QCOMPARE(services.clock().nanoseconds(), 10 * kMillisecond);
    }

    // A participant that stops another joins it while that one still waits on the clock, as a capture
    // thread does that drops its inner capture in the middle of a paced wait. Counted as busy, the
    // joining thread would hold the clock still, and neither would ever go on.
    void aJoiningParticipantLetsTimeMoveForTheThreadItJoins()
    {
        VirtualServices services(VirtualServices::Stepping::Automatic);
        Event rescue(EventReset::Manual); // ends the inner wait if the clock stalls, so the test can end
        std::promise<quint32> result;
        std::future<quint32> joined = result.get_future();
        Thread outer;
        QVERIFY(services.startThread(outer, [&] {
            quint32 woken = kWaitFailed;
            Thread inner;
            services.startThread(inner, [&] {
                std::unique_ptr<Timer> timer = services.createTimer();
                timer->armRelative(10 * kMillisecond / kNanosecondsPer100ns);
                WaitHandle *const list[] = {&timer->handle(), &rescue};
                woken = services.waitAny(list, kInfiniteWait);
            });
            inner.join();
            result.set_value(woken);
        }));
        const bool finished = joined.wait_for(10s) == std::future_status::ready;
        rescue.set();
        QVERIFY(outer.join());
        QVERIFY(finished);
        QCOMPARE(joined.get(), kWaitObject0);
        QCOMPARE(services.clock().nanoseconds(), 10 * kMillisecond);
    }

    // Only a join of a thread of these services is a wait: a plain thread may run for as long as it
    // likes, and the waits of the others stay where they are meanwhile.
    void joiningAThreadOutsideTheClockHoldsTimeStill()
    {
        VirtualServices services(VirtualServices::Stepping::Automatic);
        Event never(EventReset::Manual);
        quint32 result = kWaitFailed;
        Thread waiting;
        qint64 clockAfterJoin = -1;
        {
            VirtualServices::Participant busy(services);
            QVERIFY(services.startThread(waiting, [&] { result = services.waitOne(never, 100); }));
            Thread plain;
            QVERIFY(plain.start([] { QThread::msleep(30); }));
            QVERIFY(plain.join());
            clockAfterJoin = services.clock().nanoseconds();
        }
        QVERIFY(waiting.join());
        QCOMPARE(clockAfterJoin, qint64(0));
        QCOMPARE(result, kWaitTimeout);
    }

    void timerCreationCanFailOrFallBack()
    {
        VirtualServices services;
        services.failNextTimers(1);
        QVERIFY(!services.createTimer());
        std::unique_ptr<Timer> highResolution = services.createTimer();
        QVERIFY(highResolution && highResolution->isHighResolution());
        services.setTimersHighResolution(false);
        std::unique_ptr<Timer> plain = services.createTimer();
        QVERIFY(plain && !plain->isHighResolution());
    }
};

} // namespace test_host_virtual_services

QTEST_GUILESS_MAIN(test_host_virtual_services::TestHostVirtualServices)
#include "test_host_virtual_services.moc"
