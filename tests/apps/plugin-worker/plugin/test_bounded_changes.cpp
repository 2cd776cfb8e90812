// The fixed-capacity lists handed to a plug-in: a queue's points in offset order with one point an
// offset and 128 at most, the list's 128 queues, the event list's 128 events, and their refusals.
#include "apps/plugin-worker/plugin/bounded_changes.h"
#include "apps/plugin-worker/plugin/bounded_events.h"

#include <QTest>

#include <limits>
#include <memory>

namespace test_bounded_changes {

using namespace zolv::plugin;
using namespace Steinberg;
using Steinberg::Vst::ParamID;
using Steinberg::Vst::ParamValue;

class TestBoundedChanges : public QObject {
    Q_OBJECT

private slots:
    void queueKeepsPointsInOffsetOrder();
    void queueRefusesBadPoints_data();
    void queueRefusesBadPoints();
    void queueHoldsAt128Points();
    void listHoldsAt128Queues();
    void eventsHoldAt128();
};

void TestBoundedChanges::queueKeepsPointsInOffsetOrder()
{
    auto queue = std::make_unique<ParameterQueue>();
    queue->reset(7);
    int32 index = -1;
    QCOMPARE(queue->addPoint(3, 0.5, index), kResultOk);
    QCOMPARE(index, 0);
    // The index reported is the point's place after sorting. Offset 1 goes in front of offset 3,
    // so it gets 0 and the earlier point moves to 1.
    QCOMPARE(queue->addPoint(1, 0.25, index), kResultOk);
    QCOMPARE(index, 0);
    // Offset 3 is already present, so its value changes from 0.5 to 0.75 in place: the index is 1
    // and the count stays 2.
    QCOMPARE(queue->addPoint(3, 0.75, index), kResultOk);
    QCOMPARE(index, 1);
    QCOMPARE(queue->getPointCount(), 2);
    int32 offset = -1;
    ParamValue value = -1;
    QCOMPARE(queue->getPoint(0, offset, value), kResultOk);
    QCOMPARE(offset, 1);
    QCOMPARE(value, 0.25);
    QCOMPARE(queue->getPoint(1, offset, value), kResultOk);
    QCOMPARE(offset, 3);
    QCOMPARE(value, 0.75);
    // Reading past the last point is refused but does not mark the queue as failed, as the last
    // check shows.
    QCOMPARE(queue->getPoint(2, offset, value), kInvalidArgument);
    QCOMPARE(queue->getParameterId(), ParamID(7));
    QVERIFY(!queue->failed());
}

void TestBoundedChanges::queueRefusesBadPoints_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("accepted");
    // Negative zero compares equal to zero, so it lies within the accepted range of 0 to 1.
    QTest::newRow("negative zero") << 0 << -0.0 << true;
    QTest::newRow("one") << 5 << 1.0 << true;
    QTest::newRow("negative offset") << -1 << 0.5 << false;
    QTest::newRow("above one") << 0 << 1.0000001 << false;
    // NaN compares false against both bounds, so a test for "below 0 or above 1" alone would let
    // it through.
    QTest::newRow("NaN") << 0 << std::numeric_limits<double>::quiet_NaN() << false;
}

void TestBoundedChanges::queueRefusesBadPoints()
{
    QFETCH(int, offset);
    QFETCH(double, value);
    QFETCH(bool, accepted);
    auto queue = std::make_unique<ParameterQueue>();
    int32 index = 0;
    // A refusal has three visible effects: the result code, the failed flag, and a queue that
    // stays without the point.
    QCOMPARE(queue->addPoint(offset, value, index), accepted ? kResultOk : kInvalidArgument);
    QCOMPARE(queue->failed(), !accepted);
    QCOMPARE(queue->getPointCount(), accepted ? 1 : 0);
}

void TestBoundedChanges::queueHoldsAt128Points()
{
    auto queue = std::make_unique<ParameterQueue>();
    int32 index = 0;
    // Descending offsets make each insertion go to the front, so every point already held has to
    // move up. The values run from 127/128 down to 0 and stay in range.
    for (int32 offset = 127; offset >= 0; --offset)
        QCOMPARE(queue->addPoint(offset, offset / 128.0, index), kResultOk);
    QCOMPARE(queue->getPointCount(), 128);
    // Offset 64 is already held, so a full queue still takes the new value.
    QCOMPARE(queue->addPoint(64, 0.5, index), kResultOk); // replaces
    QVERIFY(!queue->failed());
    // A full queue answers kResultFalse, while a bad offset or value answers kInvalidArgument.
    QCOMPARE(queue->addPoint(200, 0.5, index), kResultFalse);
    QVERIFY(queue->failed());
    // After the refusal the 128 points are intact and sorted: point 0 has offset 0 although it was
    // added last.
    for (int32 point = 0; point < 128; ++point) {
        int32 offset = -1;
        ParamValue value = 0;
        QCOMPARE(queue->getPoint(point, offset, value), kResultOk);
        QCOMPARE(offset, point);
    }
}

void TestBoundedChanges::listHoldsAt128Queues()
{
    auto changes = std::make_unique<BoundedChanges>();
    int32 index = -1;
    for (ParamID id = 0; id < 128; ++id) {
        // Queues are numbered in the order their ids are first added, so id 1000 gets 0 and id
        // 1127 gets 127.
        QVERIFY(changes->addParameterData(1000 + id, index) != nullptr);
        QCOMPARE(index, int32(id));
    }
    // Id 1005 was the sixth added. Asking again returns the same queue at index 5 and, even with
    // the list full, does not count as overflow.
    QCOMPARE(changes->addParameterData(1005, index), changes->getParameterData(5));
    QCOMPARE(index, 5);
    QVERIFY(!changes->overflowed());
    QCOMPARE(changes->addParameterData(5000, index), nullptr);
    QVERIFY(changes->overflowed());
    QCOMPARE(changes->getParameterCount(), 128);
    QCOMPARE(changes->getParameterData(128), nullptr);
    QCOMPARE(changes->getParameterData(-1), nullptr);
    // Clearing resets the overflow flag along with the count, so one overfull use does not mark
    // the next.
    changes->clear();
    QCOMPARE(changes->getParameterCount(), 0);
    QVERIFY(!changes->overflowed());
    // A reused queue starts empty.
    int32 point = 0;
    QVERIFY(changes->addParameterData(1, index)->addPoint(0, 0.5, point) == kResultOk);
    changes->clear();
    QCOMPARE(changes->addParameterData(2, index)->getPointCount(), 0);
}

void TestBoundedChanges::eventsHoldAt128()
{
    auto events = std::make_unique<BoundedEvents>();
    Vst::Event event{};
    for (int32 count = 0; count < 128; ++count) {
        event.sampleOffset = count;
        QCOMPARE(events->addEvent(event), kResultOk);
    }
    // The 129th event is refused and sets the flag; the reads below show that index 127 still
    // holds offset 127 and that 128 is out of range.
    QCOMPARE(events->addEvent(event), kResultFalse);
    QVERIFY(events->overflowed());
    Vst::Event read{};
    QCOMPARE(events->getEvent(127, read), kResultOk);
    QCOMPARE(read.sampleOffset, 127);
    QCOMPARE(events->getEvent(128, read), kInvalidArgument);
    // The preset pointer shows that a refused interface query nulls its output.
    void *object = reinterpret_cast<void *>(1);
    QCOMPARE(events->queryInterface(Vst::IParameterChanges::iid, &object), kNoInterface);
    QCOMPARE(object, nullptr);
}

} // namespace test_bounded_changes

QTEST_MAIN(test_bounded_changes::TestBoundedChanges)
#include "test_bounded_changes.moc"
