#include "apps/engine/thread_handover/owner_thread_mailbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace test_owner_thread_mailbox {

using namespace zolv::engine;

namespace {

// What a sender made on its own thread: the receiver reads all of it, so that a hand-over the thread
// sanitizer cannot follow shows as a race on these values.
struct Parcel {
    int sender = 0;
    int sequence = 0;
    std::vector<int> values;
};
using ParcelBox = std::unique_ptr<Parcel>;

ParcelBox parcelOf(int sender, int sequence)
{
    auto parcel = std::make_unique<Parcel>();
    parcel->sender = sender;
    parcel->sequence = sequence;
    for (int i = 0; i < 16; ++i)
        parcel->values.push_back(sender * 1000 + sequence + i);
    return parcel;
}

bool holdsItsValues(const Parcel &parcel)
{
    if (parcel.values.size() != 16)
        return false;
    for (int i = 0; i < 16; ++i)
        if (parcel.values[std::size_t(i)] != parcel.sender * 1000 + parcel.sequence + i)
            return false;
    return true;
}

// Spins the owner's event loop until `done` or a generous limit.
template <typename Done>
bool spinUntil(Done done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// What the owner saw, written on its thread only.
struct Receipts {
    std::vector<std::pair<int, int>> taken; // sender, sequence, in the order taken
    std::vector<std::pair<int, int>> abandoned;
    bool allOnOwnerThread = true;
    bool allIntact = true;

    void note(std::vector<std::pair<int, int>> &into, const Parcel &parcel)
    {
        allOnOwnerThread = allOnOwnerThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        allIntact = allIntact && holdsItsValues(parcel);
        into.emplace_back(parcel.sender, parcel.sequence);
    }
};

} // namespace

class TestOwnerThreadMailbox : public QObject
{
    Q_OBJECT

private slots:
    // Parcels of several threads are each taken once, on the owner's thread, intact and in the order
    // their thread sent them; none is taken inside the sending call.
    void everyParcelIsTakenOnTheOwnersThreadInItsSendersOrder_data();
    void everyParcelIsTakenOnTheOwnersThreadInItsSendersOrder();
    // The owner goes with parcels untaken: they go to `abandon` on its thread, never to `take`; a
    // sender that sends afterwards keeps its parcel.
    void theOwnerGoingAbandonsWhatItDidNotTake();
};

void TestOwnerThreadMailbox::everyParcelIsTakenOnTheOwnersThreadInItsSendersOrder_data()
{
    QTest::addColumn<int>("senders");
    QTest::addColumn<int>("parcelsEach");
    QTest::newRow("one sender") << 1 << 200;
    QTest::newRow("eight senders at once") << 8 << 100;
}

void TestOwnerThreadMailbox::everyParcelIsTakenOnTheOwnersThreadInItsSendersOrder()
{
    QFETCH(int, senders);
    QFETCH(int, parcelsEach);
    Receipts receipts;
    OwnerThreadMailbox<ParcelBox> mailbox([&](ParcelBox parcel) { receipts.note(receipts.taken, *parcel); },
                                          [&](ParcelBox parcel) { receipts.note(receipts.abandoned, *parcel); });

    // Sent on the owner's thread, a parcel waits for its event loop.
    ParcelBox first = parcelOf(senders, 0);
    QVERIFY(mailbox.sender().send(first));
    QVERIFY(!first);
    QVERIFY(receipts.taken.empty());

    std::vector<std::thread> threads;
    for (int sender = 0; sender < senders; ++sender)
        threads.emplace_back([sender, parcelsEach, post = mailbox.sender()] {
            for (int sequence = 0; sequence < parcelsEach; ++sequence) {
                ParcelBox parcel = parcelOf(sender, sequence);
                post.send(parcel);
            }
        });
    const std::size_t expected = std::size_t(senders * parcelsEach) + 1;
    QVERIFY(spinUntil([&] { return receipts.taken.size() >= expected; }));
    for (std::thread &thread : threads)
        thread.join();
    QCoreApplication::processEvents();

    QCOMPARE(receipts.taken.size(), expected);
    QVERIFY(receipts.abandoned.empty());
    QVERIFY(receipts.allOnOwnerThread);
    QVERIFY(receipts.allIntact);
    QCOMPARE(receipts.taken.front(), std::make_pair(senders, 0));
    std::map<int, int> nextOf;
    for (std::size_t i = 1; i < receipts.taken.size(); ++i) {
        const auto [sender, sequence] = receipts.taken[i];
        QCOMPARE(sequence, nextOf[sender]);
        nextOf[sender] = sequence + 1;
    }
    for (int sender = 0; sender < senders; ++sender)
        QCOMPARE(nextOf[sender], parcelsEach);
}

void TestOwnerThreadMailbox::theOwnerGoingAbandonsWhatItDidNotTake()
{
    Receipts receipts;
    auto mailbox = std::make_unique<OwnerThreadMailbox<ParcelBox>>(
        [&](ParcelBox parcel) { receipts.note(receipts.taken, *parcel); },
        [&](ParcelBox parcel) { receipts.note(receipts.abandoned, *parcel); });
    const auto post = mailbox->sender();
    std::thread([post] {
        for (int sequence = 0; sequence < 3; ++sequence) {
            ParcelBox parcel = parcelOf(1, sequence);
            post.send(parcel);
        }
    }).join();
    // Sent, never taken: the owner's event loop did not run before it went.
    mailbox.reset();
    QCoreApplication::processEvents();
    QVERIFY(receipts.taken.empty());
    QCOMPARE(receipts.abandoned, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 2}}));
    QVERIFY(receipts.allOnOwnerThread);
    QVERIFY(receipts.allIntact);

    // Sent after the owner went, from another thread: the parcel stays with its sender.
    bool sent = true;
    bool kept = false;
    std::thread([post, &sent, &kept] {
        ParcelBox parcel = parcelOf(2, 0);
        sent = post.send(parcel);
        kept = parcel && holdsItsValues(*parcel);
    }).join();
    QVERIFY(!sent);
    QVERIFY(kept);
    QCoreApplication::processEvents();
    QVERIFY(receipts.taken.empty());
    QCOMPARE(receipts.abandoned.size(), std::size_t(3));
}

} // namespace test_owner_thread_mailbox

QTEST_GUILESS_MAIN(test_owner_thread_mailbox::TestOwnerThreadMailbox)
#include "test_owner_thread_mailbox.moc"
