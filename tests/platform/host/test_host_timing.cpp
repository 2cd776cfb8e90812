/*
 * Checks the real clock, the conversion of counter ticks to nanoseconds, the virtual clock and the
 * waitable timers. Tests on real time assert lower bounds for elapsed time, because a sleep may
 * overrun on a loaded machine. The timer tests use a wait of 0 to ask whether a signal is pending
 * without blocking, and a long time-out where a signal is expected, so a slow host does not fail
 * them.
 */
#include "platform/host/timing/clock.h"
#include "platform/host/timing/virtual_clock.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/timing/waitable_timer.h"

#include <QTest>
#include <QThread>

#include <thread>

namespace test_host_timing {

using namespace zolv::platform::host;
using namespace std::chrono_literals;

class TestHostTiming : public QObject
{
    Q_OBJECT

private slots:
    void systemClockIsMonotonicInNanoseconds()
    {
        Clock &clock = systemClock();
        QCOMPARE(clock.qpcFrequency(), qint64(1000000000));
        const qint64 first = clock.qpc();
        const quint64 firstInterrupt = clock.interruptTime100ns();
        clock.sleepFor(2ms);
        const qint64 second = clock.qpc();
        const quint64 secondInterrupt = clock.interruptTime100ns();
        // 2 ms are 2000000 ns, or 20000 of the 100 ns units checked next.
        QVERIFY(qpcNanosecondsBetween(clock, first, second) >= 2000000);
        // Both readings come from one time base: 100 ns units of the same counter.
        QVERIFY(secondInterrupt - firstInterrupt >= 20000);
        // Holds because the interrupt time was read after the counter: on a shared base it cannot
        // lie behind it.
        QVERIFY(qint64(secondInterrupt) >= second / 100);
    }

    void elapsedNanosecondsConvertsAnyFrequency_data()
    {
        QTest::addColumn<qint64>("frequency");
        QTest::addColumn<qint64>("ticks");
        QTest::addColumn<qint64>("nanoseconds");
        QTest::newRow("nanosecond counter") << qint64(1000000000) << qint64(1234) << qint64(1234);
        QTest::newRow("10 MHz counter") << qint64(10000000) << qint64(25) << qint64(2500);
        // Multiplying the ticks by 1000000000 first would give 8.64e20, beyond the 9.22e18 a
        // qint64 can hold, so this row catches a conversion that overflows.
        QTest::newRow("one day at 10 MHz") << qint64(10000000) << qint64(864000000000) << qint64(86400000000000);
        // 4 ticks at 3 Hz are 1.333... seconds; the fraction of a nanosecond is cut off.
        QTest::newRow("odd frequency") << qint64(3) << qint64(4) << qint64(1333333333);
    }

    void elapsedNanosecondsConvertsAnyFrequency()
    {
        QFETCH(qint64, frequency);
        QFETCH(qint64, ticks);
        QFETCH(qint64, nanoseconds);
        // A clock whose frequency the row chooses; the readings to convert are passed in by the
        // test.
        struct FixedFrequency final : Clock {
            qint64 frequency = 1;
            qint64 qpc() const override { return 0; }
            qint64 qpcFrequency() const override { return frequency; }
            quint64 interruptTime100ns() const override { return 0; }
            void sleepFor(std::chrono::nanoseconds) override {}
        } clock;
        clock.frequency = frequency;
        // Starts at 100 and not at 0, so the result must come from the difference of the readings
        // and not from the last one.
        QCOMPARE(qpcNanosecondsBetween(clock, 100, 100 + ticks), nanoseconds);
    }

    void virtualClockMovesOnlyWhenTold()
    {
        VirtualClock clock(500);
        QCOMPARE(clock.qpc(), qint64(500));
        clock.advance(1500ns);
        QCOMPARE(clock.qpc(), qint64(2000));
        // 2000 ns are 20 units of 100 ns.
        QCOMPARE(clock.interruptTime100ns(), quint64(20));
        // Sleeping moves virtual time by the full span: 2000 ns plus 20 s gives 20000002000 ns. It
        // also counts as one sleep, which the advance before it did not.
        clock.sleepFor(20s);
        QCOMPARE(clock.nanoseconds(), qint64(20000002000));
        QCOMPARE(clock.sleepCount(), quint64(1));
        // A negative step is ignored, so time never runs backwards here.
        clock.advance(-5ns);
        QCOMPARE(clock.nanoseconds(), qint64(20000002000));
    }

    void waitableTimerFiresOncePerArming()
    {
        WaitableTimer timer;
        QVERIFY(timer.isValid());
        QCOMPARE(timer.wait(0), kWaitTimeout);
        QVERIFY(timer.armRelative(10000)); // 1 ms
        QCOMPARE(timer.wait(5000), kWaitObject0);
        // The wait before took the signal, and a one-shot timer does not raise another.
        QCOMPARE(timer.wait(0), kWaitTimeout);
        // A due time of 0 is due at once, so even the unlimited wait returns.
        QVERIFY(timer.armRelative(0));
        QCOMPARE(timer.wait(kInfiniteWait), kWaitObject0);
    }

    void rearmingReplacesTheDueTime()
    {
        WaitableTimer timer;
        QVERIFY(timer.armRelative(0));
        QVERIFY(timer.armRelative(600000000)); // 60 s: the earlier signal is gone
        QCOMPARE(timer.wait(0), kWaitTimeout);
    }

    // A periodic timer fires again after each wait that took its signal, without being re-armed;
    // disarmed, it fires no more and a signal not yet taken is gone.
    void periodicTimerFiresUntilDisarmed()
    {
        WaitableTimer timer;
        QVERIFY(timer.armPeriodic(10000, 10000)); // 1 ms, then every 1 ms
        for (int expiry = 0; expiry < 3; ++expiry)
            QCOMPARE(timer.wait(5000), kWaitObject0);
        // Armed again without waiting, so that an untaken signal exists when the timer is
        // disarmed.
        QVERIFY(timer.armPeriodic(0, 10000));
        QThread::msleep(5); // expired at least once meanwhile
        QVERIFY(timer.disarm());
        // Waits across some fifty of the former 1 ms periods, so a timer still running would show
        // itself.
        QCOMPARE(timer.wait(50), kWaitTimeout);
        QVERIFY(timer.armRelative(10000)); // one-shot again: fires once
        QCOMPARE(timer.wait(5000), kWaitObject0);
        // Fails if the one-shot arming had left the earlier period in place.
        QCOMPARE(timer.wait(50), kWaitTimeout);
    }

    void timersOfTwoThreadsAreIndependent()
    {
        WaitableTimer mine;
        quint32 otherResult = kWaitFailed;
        std::thread other([&otherResult] {
            WaitableTimer own;
            own.armRelative(10000);
            otherResult = own.wait(5000);
        });
        other.join();
        QCOMPARE(otherResult, kWaitObject0);
        // This timer was never armed, so a signal here could only have leaked from the other
        // thread's timer.
        QCOMPARE(mine.wait(0), kWaitTimeout);
    }
};

} // namespace test_host_timing

QTEST_GUILESS_MAIN(test_host_timing::TestHostTiming)
#include "test_host_timing.moc"
