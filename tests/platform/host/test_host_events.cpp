#include "platform/host/timing/event.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/vocabulary/hresult.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

// A handle whose waits it serves itself, as a sound server connection served by its waiting
// thread: each poll takes the wait's descriptors beside its own source (an eventfd standing in for
// the server's socket), and a message on the source marks the handle's wake.
class EventsServedSource final : public WaitHandle, public WaitServer
{
public:
    EventsServedSource()
        : WaitHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), true)
        , source(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~EventsServedSource() override { ::close(source); }

    void send() const
    {
        const std::uint64_t one = 1;
        QCOMPARE(::write(source, &one, sizeof one), ssize_t(sizeof one));
    }
    bool tryAcquire() override { return woken.exchange(false); }
    WaitServer *server() override { return this; }
    bool pending() const override { return woken.load(); }
    bool serveWait(std::span<pollfd> entries, int timeoutMs) override
    {
        ++polls;
        descriptorsSeen = entries.size();
        pollfd all[8];
        std::copy(entries.begin(), entries.end(), all);
        all[entries.size()] = pollfd{source, POLLIN, 0};
        if (::poll(all, nfds_t(entries.size() + 1), timeoutMs) < 0)
            return false;
        std::copy(all, all + entries.size(), entries.begin());
        std::uint64_t value = 0;
        if ((all[entries.size()].revents & POLLIN) && ::read(source, &value, sizeof value) == ssize_t(sizeof value))
            woken.store(true);
        return true;
    }

    int source = -1;
    std::atomic<bool> woken{false};
    int polls = 0;
    std::size_t descriptorsSeen = 0;
};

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

    // A wait with a served handle in its list hands every poll to it, with the other handles'
    // descriptors: a message on its source returns the handle once, an event set before the wait is
    // still found, in list order, and a wait of 0 still looks once.
    void aServedHandleRunsTheWaitsPolls()
    {
        Event stop(EventReset::Manual);
        Event command(EventReset::Automatic);
        EventsServedSource served;
        WaitHandle *const list[] = {&stop, &command, &served};

        QCOMPARE(waitAny(list, 0), kWaitTimeout);
        QCOMPARE(served.polls, 1);
        QCOMPARE(served.descriptorsSeen, std::size_t(3));

        std::thread sender([&] {
            std::this_thread::sleep_for(20ms);
            served.send();
        });
        QCOMPARE(waitAny(list, 5000), kWaitObject0 + 2);
        sender.join();
        QCOMPARE(waitAny(list, 0), kWaitTimeout); // consumed

        command.set();
        QCOMPARE(waitAny(list, 0), kWaitObject0 + 1);
        served.send();
        command.set();
        QCOMPARE(waitAny(list, 5000), kWaitObject0 + 1); // the event comes first in the list
        QCOMPARE(waitAny(list, 5000), kWaitObject0 + 2);

        // A wake marked before the wait (a callback run while the thread waited for an answer).
        served.woken.store(true);
        stop.set();
        QCOMPARE(waitAny(list, 5000), kWaitObject0);
        stop.reset();
        const int pollsBefore = served.polls;
        QCOMPARE(waitAny(list, 5000), kWaitObject0 + 2);
        QCOMPARE(served.polls, pollsBefore); // found without polling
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
