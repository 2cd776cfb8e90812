#include "plugins/control/control_worker.h"

#include <QTest>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_control_worker {

using zolv::plugins::ControlWorker;
using zolv::plugins::liveControlWorkerCount;

constexpr quint32 kClosed = 0x80000000u;
constexpr int kWaitMs = 5000;

// A task that holds the worker's thread until it is let go.
struct Gate
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    auto task()
    {
        return [this] {
            entered.set_value();
            released.wait();
        };
    }
};

// Where things ran, written from any thread.
struct Record
{
    std::mutex mutex;
    std::vector<QString> events;
    std::thread::id handlerThread;
    std::thread::id destroyedOn;

    void add(const QString &event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<QString> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

struct Resource
{
    explicit Resource(Record *into) : record(into) {}
    Record *record;
    ~Resource()
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->destroyedOn = std::this_thread::get_id();
    }
};

std::thread::id threadOf(ControlWorker &worker)
{
    auto id = std::make_shared<std::promise<std::thread::id>>();
    std::future<std::thread::id> result = id->get_future();
    if (!worker.post([id] { id->set_value(std::this_thread::get_id()); }))
        return {};
    if (result.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready)
        return {};
    return result.get();
}

// A control worker: the cap of live threads, the one-task mailbox, the close that still runs what was
// posted, the receipt, and the adopted resource that always dies on the worker's thread.
class ControlWorkerTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { QTRY_COMPARE_WITH_TIMEOUT(liveControlWorkerCount.load(), quint64(0), kWaitMs); }
    void cleanup()
    {
        ControlWorker::setHandBackSignalSuppressedForTest(false);
        QTRY_COMPARE_WITH_TIMEOUT(liveControlWorkerCount.load(), quint64(0), kWaitMs);
    }

    // 64 alive: the 65th is refused; once a closed worker's thread has ended, creation succeeds again.
    void atMostSixtyFourAlive()
    {
        std::vector<std::shared_ptr<ControlWorker>> workers;
        for (int i = 0; i < 64; ++i) {
            workers.push_back(ControlWorker::create());
            QVERIFY(workers.back());
        }
        QCOMPARE(liveControlWorkerCount.load(), quint64(64));
        QVERIFY(!ControlWorker::create());
        QCOMPARE(liveControlWorkerCount.load(), quint64(64));

        // A closed worker whose thread still runs a task keeps its place.
        Gate gate;
        QVERIFY(workers.front()->post(gate.task()));
        gate.entered.get_future().wait();
        workers.erase(workers.begin());
        QVERIFY(!ControlWorker::create());
        gate.release.set_value();
        QTRY_COMPARE_WITH_TIMEOUT(liveControlWorkerCount.load(), quint64(63), kWaitMs);
        workers.push_back(ControlWorker::create());
        QVERIFY(workers.back());
        QCOMPARE(liveControlWorkerCount.load(), quint64(64));
    }

    // While the thread is busy, one post waits in the slot; the next fails and its callable never runs
    // (it is dropped at once); the waiting one runs after the busy one.
    void oneTaskWaitsInTheSlot()
    {
        Record record;
        std::shared_ptr<ControlWorker> worker = ControlWorker::create();
        QVERIFY(worker);
        Gate gate;
        QVERIFY(worker->post([&] {
            gate.task()();
            record.add("first");
        }));
        gate.entered.get_future().wait();

        std::promise<void> secondRan;
        QVERIFY(worker->post([&] {
            record.add("second");
            secondRan.set_value();
        }));
        auto dropped = std::make_shared<int>(0);
        std::weak_ptr<int> droppedWatch = dropped;
        QVERIFY(!worker->post([&record, dropped = std::move(dropped)] { record.add("third"); }));
        QVERIFY(droppedWatch.expired());
        QCOMPARE(worker->closeReceipt()->word.load(), quint32(2));

        gate.release.set_value();
        QCOMPARE(secondRan.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        // The slot is free again once the thread has taken the second task.
        std::promise<void> fourthRan;
        QVERIFY(worker->post([&] {
            record.add("fourth");
            fourthRan.set_value();
        }));
        QCOMPARE(fourthRan.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        QCOMPARE(record.snapshot(), (std::vector<QString>{"first", "second", "fourth"}));
    }

    // Closing a worker that holds a posted task: the task still runs, then the thread ends. The receipt
    // reads 0x80000000 only once the worker is closed and every posted task has finished.
    void closedWorkerRunsItsPostedTask()
    {
        std::shared_ptr<ControlWorker> worker = ControlWorker::create();
        QVERIFY(worker);
        const std::shared_ptr<ControlWorker::CloseReceipt> receipt = worker->closeReceipt();
        QCOMPARE(receipt->word.load(), quint32(0));
        QVERIFY(!receipt->settled());

        Gate gate;
        QVERIFY(worker->post(gate.task()));
        gate.entered.get_future().wait();
        std::promise<void> queuedRan;
        QVERIFY(worker->post([&] { queuedRan.set_value(); }));
        QCOMPARE(receipt->word.load(), quint32(2));

        worker.reset();
        QCOMPARE(receipt->word.load(), kClosed | 2u);
        QVERIFY(!receipt->settled());
        QCOMPARE(liveControlWorkerCount.load(), quint64(1));

        gate.release.set_value();
        QCOMPARE(queuedRan.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        QTRY_COMPARE_WITH_TIMEOUT(liveControlWorkerCount.load(), quint64(0), kWaitMs);
        QCOMPARE(receipt->word.load(), kClosed);
        QVERIFY(receipt->settled());
    }

    // A task that throws: the worker goes on with the next one.
    void throwingTaskIsSwallowed()
    {
        std::shared_ptr<ControlWorker> worker = ControlWorker::create();
        QVERIFY(worker);
        QVERIFY(worker->post([] { throw std::runtime_error("control work failed"); }));
        QTRY_COMPARE_WITH_TIMEOUT(worker->closeReceipt()->word.load(), quint32(0), kWaitMs);
        QVERIFY(threadOf(*worker) != std::thread::id());
    }

    // One adoption per worker: a second resource is destroyed at once, on the calling thread; an empty
    // resource gives an empty reference and uses up nothing.
    void secondAdoptionDestroysAtOnce()
    {
        std::shared_ptr<ControlWorker> worker = ControlWorker::create();
        QVERIFY(worker);
        Record first;
        Record second;
        QVERIFY(!worker->adopt(std::unique_ptr<Resource>(), [](std::unique_ptr<Resource>) {}));
        std::shared_ptr<Resource> adopted =
            worker->adopt(std::make_unique<Resource>(&first), [](std::unique_ptr<Resource>) {});
        QVERIFY(adopted);
        bool secondHandled = false;
        QVERIFY(!worker->adopt(std::make_unique<Resource>(&second),
                               [&](std::unique_ptr<Resource>) { secondHandled = true; }));
        QCOMPARE(second.destroyedOn, std::this_thread::get_id());
        QVERIFY(!secondHandled);
        QCOMPARE(first.destroyedOn, std::thread::id());
        QCOMPARE(worker->closeReceipt()->flags.load(), ControlWorker::CloseReceipt::kBusyFlag);
        adopted.reset();
        QTRY_COMPARE_WITH_TIMEOUT(int(worker->closeReceipt()->flags.load()), 0, kWaitMs);
        QVERIFY(first.destroyedOn != std::this_thread::get_id());
    }

    // The last reference to an adopted resource released on the main thread: its handler runs and the
    // resource dies on the worker's thread, also when the hand-back's signal is swallowed (the timed
    // wait finds it). A worker dropped first stays open until its resource is back.
    void handBackRunsOnTheWorkerThread_data()
    {
        QTest::addColumn<bool>("signalSwallowed");
        QTest::addColumn<bool>("workerDroppedFirst");
        QTest::newRow("signalled") << false << false;
        QTest::newRow("signal swallowed") << true << false;
        QTest::newRow("worker dropped first") << false << true;
    }
    void handBackRunsOnTheWorkerThread()
    {
        QFETCH(bool, signalSwallowed);
        QFETCH(bool, workerDroppedFirst);
        std::shared_ptr<ControlWorker> worker = ControlWorker::create();
        QVERIFY(worker);
        const std::thread::id workerThread = threadOf(*worker);
        QVERIFY(workerThread != std::thread::id());
        QVERIFY(workerThread != std::this_thread::get_id());
        const std::shared_ptr<ControlWorker::CloseReceipt> receipt = worker->closeReceipt();
        // The count drops just after the task has run.
        QTRY_COMPARE_WITH_TIMEOUT(receipt->word.load(), quint32(0), kWaitMs);

        Record record;
        std::promise<void> handled;
        std::shared_ptr<Resource> adopted =
            worker->adopt(std::make_unique<Resource>(&record), [&](std::unique_ptr<Resource> resource) {
                {
                    std::lock_guard<std::mutex> lock(record.mutex);
                    record.handlerThread = std::this_thread::get_id();
                }
                record.add(resource ? "handled" : "handled nothing");
                resource.reset();
                handled.set_value();
            });
        QVERIFY(adopted);
        std::shared_ptr<Resource> sharedCopy = adopted;
        QCOMPARE(receipt->flags.load(), ControlWorker::CloseReceipt::kBusyFlag);

        if (workerDroppedFirst) {
            worker.reset();
            QCOMPARE(receipt->word.load(), quint32(0));
            QCOMPARE(liveControlWorkerCount.load(), quint64(1));
        }
        adopted.reset();
        ControlWorker::setHandBackSignalSuppressedForTest(signalSwallowed);
        sharedCopy.reset();

        QCOMPARE(handled.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        QTRY_COMPARE_WITH_TIMEOUT(int(receipt->flags.load()), 0, kWaitMs);
        QCOMPARE(record.snapshot(), std::vector<QString>{"handled"});
        {
            std::lock_guard<std::mutex> lock(record.mutex);
            QCOMPARE(record.handlerThread, workerThread);
            QCOMPARE(record.destroyedOn, workerThread);
        }
        worker.reset();
        QTRY_COMPARE_WITH_TIMEOUT(liveControlWorkerCount.load(), quint64(0), kWaitMs);
        QVERIFY(receipt->settled());
    }
};

} // namespace test_control_worker

QTEST_MAIN(test_control_worker::ControlWorkerTest)
#include "test_control_worker.moc"
