#include "platform/host/timing/event.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/vocabulary/hresult.h"

#include <QTest>

#include <memory>

namespace test_host_events {

using namespace zolv::platform::host;
using namespace std::chrono_literals;

namespace {

// The real services, or virtual ones that jump to every time-out at once.
std::unique_ptr<VirtualServices> virtualServices;

Services &servicesFor(bool isVirtual)
{
    if (!isVirtual)
        return realServices();
    virtualServices = std::make_unique<VirtualServices>(VirtualServices::Stepping::Automatic);
    return *virtualServices;
}

void addServiceRows()
{
    QTest::addColumn<bool>("isVirtual");
    QTest::newRow("real") << false;
    QTest::newRow("virtual") << true;
}

} // namespace

class TestHostEvents : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { virtualServices.reset(); }

    void resetModesDecideWhoConsumesTheSignal_data() { addServiceRows(); }
    void resetModesDecideWhoConsumesTheSignal()
    {
        QFETCH(bool, isVirtual);
        Services &services = servicesFor(isVirtual);
        Event manual(EventReset::Manual);
        Event automatic(EventReset::Automatic);
        QVERIFY(manual.isOpen() && automatic.isOpen());

        // Unsignalled at creation: a zero-time wait is a poll.
        QCOMPARE(services.waitOne(manual, 0), kWaitTimeout);
        QCOMPARE(services.waitOne(automatic, 0), kWaitTimeout);

        // A manual-reset event stays signalled for every wait until it is reset.
        QVERIFY(manual.set());
        QCOMPARE(services.waitOne(manual, 0), kWaitObject0);
        QCOMPARE(services.waitOne(manual, 1000), kWaitObject0);
        QVERIFY(manual.reset());
        QCOMPARE(services.waitOne(manual, 0), kWaitTimeout);

        // An auto-reset event is taken by the one wait that returns for it; two sets signal it once.
        QVERIFY(automatic.set());
        QVERIFY(automatic.set());
        QCOMPARE(services.waitOne(automatic, 0), kWaitObject0);
        QCOMPARE(services.waitOne(automatic, 0), kWaitTimeout);
        QVERIFY(automatic.set());
        QVERIFY(automatic.reset());
        QCOMPARE(services.waitOne(automatic, 0), kWaitTimeout);
    }

    void waitAnyReturnsTheFirstSignalledInListOrder_data() { addServiceRows(); }
    void waitAnyReturnsTheFirstSignalledInListOrder()
    {
        QFETCH(bool, isVirtual);
        Services &services = servicesFor(isVirtual);
        Event stop(EventReset::Manual);
        Event command(EventReset::Automatic);
        Event ready(EventReset::Automatic);
        WaitHandle *const list[] = {&stop, &command, &ready};

        ready.set();
        command.set();
        QCOMPARE(services.waitAny(list, 0), kWaitObject0 + 1);
        // Only the returned auto-reset handle was consumed.
        QCOMPARE(services.waitAny(list, 0), kWaitObject0 + 2);
        QCOMPARE(services.waitAny(list, 0), kWaitTimeout);

        stop.set();
        command.set();
        QCOMPARE(services.waitAny(list, 0), kWaitObject0);
        QCOMPARE(services.waitAny(list, 0), kWaitObject0); // manual reset: still the first
        QVERIFY(command.isSignalled());
    }

    void timeOutsReturn258OnTheirClock_data() { addServiceRows(); }
    void timeOutsReturn258OnTheirClock()
    {
        QFETCH(bool, isVirtual);
        Services &services = servicesFor(isVirtual);
        Event never(EventReset::Automatic);
        const qint64 start = services.clock().qpc();
        QCOMPARE(services.waitOne(never, 30), kWaitTimeout);
        const qint64 elapsed = qpcNanosecondsBetween(services.clock(), start, services.clock().qpc());
        QVERIFY(elapsed >= 30 * kNanosecondsPerMillisecond);
        if (isVirtual) // the virtual clock jumps exactly to the time-out
            QCOMPARE(elapsed, 30 * kNanosecondsPerMillisecond);
    }

    void badHandlesFailTheWait_data() { addServiceRows(); }
    void badHandlesFailTheWait()
    {
        QFETCH(bool, isVirtual);
        Services &services = servicesFor(isVirtual);
        Event open(EventReset::Manual);
        Event closed(EventReset::Manual);
        closed.set();
        closed.close();
        QVERIFY(!closed.isOpen());

        open.set();
        WaitHandle *const withClosed[] = {&open, &closed};
        setLastError(ERROR_SUCCESS);
        QCOMPARE(services.waitAny(withClosed, 0), kWaitFailed);
        QCOMPARE(lastError(), ERROR_INVALID_HANDLE);

        WaitHandle *const withNull[] = {nullptr, &open};
        setLastError(ERROR_SUCCESS);
        QCOMPARE(services.waitAny(withNull, kInfiniteWait), kWaitFailed);
        QCOMPARE(lastError(), ERROR_INVALID_HANDLE);

        QCOMPARE(services.waitAny({}, 0), kWaitFailed);
        QVERIFY(!closed.set());
        QCOMPARE(lastError(), ERROR_INVALID_HANDLE);
    }

    void aSetFromAnotherThreadWakesAnInfiniteWait_data() { addServiceRows(); }
    void aSetFromAnotherThreadWakesAnInfiniteWait()
    {
        QFETCH(bool, isVirtual);
        Services &services = servicesFor(isVirtual);
        Event wake(EventReset::Automatic);
        quint32 result = kWaitFailed;
        Thread waiter;
        QVERIFY(services.startThread(waiter, [&] { result = services.waitOne(wake, kInfiniteWait); }));
        QThread::msleep(5);
        QVERIFY(wake.set());
        QVERIFY(waiter.join());
        QCOMPARE(result, kWaitObject0);
        QVERIFY(!wake.isSignalled());
    }

    void aOneShotTimerFiresOncePerArming_data() { addServiceRows(); }
    void aOneShotTimerFiresOncePerArming()
    {
        QFETCH(bool, isVirtual);
        Services &services = servicesFor(isVirtual);
        std::unique_ptr<Timer> timer = services.createTimer();
        QVERIFY(timer);
        QVERIFY(timer->isHighResolution());
        QCOMPARE(services.waitOne(timer->handle(), 0), kWaitTimeout);

        // The reading comes before the arming: a thread preempted between the two
        // would otherwise see the due time come early.
        const qint64 start = services.clock().qpc();
        QVERIFY(timer->armRelative(20000)); // 2 ms
        QCOMPARE(services.waitOne(timer->handle(), 5000), kWaitObject0);
        QVERIFY(qpcNanosecondsBetween(services.clock(), start, services.clock().qpc()) >= 2 * kNanosecondsPerMillisecond - 1000); // a tick of rounding
        // Once per arming: nothing more comes.
        QCOMPARE(services.waitOne(timer->handle(), 10), kWaitTimeout);

        // Re-arming replaces the due time and drops a signal nobody took.
        QVERIFY(timer->armRelative(0));
        QVERIFY(timer->armRelative(600000000)); // 60 s
        QCOMPARE(services.waitOne(timer->handle(), 0), kWaitTimeout);
        QVERIFY(timer->armRelative(-5));
        QCOMPARE(services.waitOne(timer->handle(), kInfiniteWait), kWaitObject0);
    }

    void eachThreadHasItsOwnTimer_data() { addServiceRows(); }
    void eachThreadHasItsOwnTimer()
    {
        QFETCH(bool, isVirtual);
        Services &services = servicesFor(isVirtual);
        Timer *mine = services.threadTimer();
        QVERIFY(mine);
        QCOMPARE(services.threadTimer(), mine);
        Timer *other = nullptr;
        quint32 otherResult = kWaitFailed;
        Thread thread;
        QVERIFY(services.startThread(thread, [&] {
            other = services.threadTimer();
            other->armRelative(10000);
            otherResult = services.waitOne(other->handle(), 5000);
        }));
        QVERIFY(thread.join());
        QVERIFY(other != mine);
        QCOMPARE(otherResult, kWaitObject0);
        QCOMPARE(services.waitOne(mine->handle(), 0), kWaitTimeout);
    }
};

} // namespace test_host_events

QTEST_GUILESS_MAIN(test_host_events::TestHostEvents)
#include "test_host_events.moc"
