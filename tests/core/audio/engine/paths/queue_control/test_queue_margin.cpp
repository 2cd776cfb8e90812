#include "core/audio/engine/paths/queue_control/queue_margin.h"
#include "core/audio/engine/paths/queue_control/queue_settle.h"

#include <QTest>

#include <vector>

namespace test_queue_margin {

using namespace zolv::engine;

class TestQueueMargin : public QObject
{
    Q_OBJECT

private slots:
    void raisedByTheLatenessSeen_data();
    void raisedByTheLatenessSeen();
    void cleanMinutesLowerItSlowly_data();
    void cleanMinutesLowerItSlowly();
    void settleFindsTheStandingExcess_data();
    void settleFindsTheStandingExcess();
};

// Each underrun adds the lateness it reports, up to 20 ms of the queue's frames.
void TestQueueMargin::raisedByTheLatenessSeen_data()
{
    QTest::addColumn<quint32>("rate");
    QTest::addColumn<std::vector<quint64>>("lateness");
    QTest::addColumn<quint64>("margin");
    QTest::newRow("one 6 ms late wake at 48 kHz") << 48000u << std::vector<quint64>{288} << quint64(288);
    QTest::newRow("two underruns add up") << 48000u << std::vector<quint64>{288, 100} << quint64(388);
    QTest::newRow("an underrun without lateness") << 48000u << std::vector<quint64>{0} << quint64(0);
    QTest::newRow("held at 20 ms") << 48000u << std::vector<quint64>{600, 600} << quint64(960);
    QTest::newRow("20 ms of 44.1 kHz frames") << 44100u << std::vector<quint64>{9000} << quint64(882);
}

void TestQueueMargin::raisedByTheLatenessSeen()
{
    QFETCH(quint32, rate);
    QFETCH(std::vector<quint64>, lateness);
    QFETCH(quint64, margin);
    QueueMargin learnt;
    learnt.reset(rate);
    QCOMPARE(learnt.frames(), std::uint64_t(0));
    for (quint64 frames : lateness)
        learnt.raise(frames);
    QCOMPARE(learnt.frames(), std::uint64_t(margin));
    learnt.reset(rate);
    QCOMPARE(learnt.frames(), std::uint64_t(0));
}

// A clean minute takes a millisecond off; less than a minute, or a minute broken by an underrun,
// takes nothing; the margin never goes below nothing (the one-period start).
void TestQueueMargin::cleanMinutesLowerItSlowly_data()
{
    QTest::addColumn<quint64>("raised");
    QTest::addColumn<double>("cleanSeconds"); // in steps of 10 ms
    QTest::addColumn<double>("underrunAtSeconds"); // < 0: none
    QTest::addColumn<quint64>("margin");
    QTest::newRow("59.99 s clean") << quint64(480) << 59.99 << -1.0 << quint64(480);
    QTest::newRow("one clean minute") << quint64(480) << 60.0 << -1.0 << quint64(432);
    QTest::newRow("five clean minutes") << quint64(480) << 300.0 << -1.0 << quint64(240);
    QTest::newRow("ten clean minutes") << quint64(480) << 600.0 << -1.0 << quint64(0);
    QTest::newRow("never below the start") << quint64(480) << 900.0 << -1.0 << quint64(0);
    QTest::newRow("an underrun restarts the minute") << quint64(480) << 100.0 << 50.0 << quint64(480);
}

void TestQueueMargin::cleanMinutesLowerItSlowly()
{
    QFETCH(quint64, raised);
    QFETCH(double, cleanSeconds);
    QFETCH(double, underrunAtSeconds);
    QFETCH(quint64, margin);
    QueueMargin learnt;
    learnt.reset(48000);
    learnt.raise(raised);
    const auto steps = std::uint64_t(cleanSeconds * 100.0 + 0.5);
    for (std::uint64_t step = 0; step < steps; ++step) {
        if (underrunAtSeconds >= 0.0 && step == std::uint64_t(underrunAtSeconds * 100.0))
            learnt.raise(0);
        learnt.noteClean(480);
    }
    QCOMPARE(learnt.frames(), std::uint64_t(margin));
}

// The mean level over half a second of consumption, against the target: what stands above it by
// more than a millisecond is the excess; nothing is reported before the half second is over.
void TestQueueMargin::settleFindsTheStandingExcess_data()
{
    QTest::addColumn<std::vector<quint64>>("levels"); // one per 10 ms step, cycled
    QTest::addColumn<quint64>("excess");
    QTest::newRow("8 ms above") << std::vector<quint64>{1344} << quint64(384);
    QTest::newRow("a swing of a period around 8 ms above")
        << std::vector<quint64>{1344 + 240, 1344 - 240} << quint64(384);
    QTest::newRow("within a millisecond") << std::vector<quint64>{960 + 47} << quint64(0);
    QTest::newRow("below the target") << std::vector<quint64>{700} << quint64(0);
}

void TestQueueMargin::settleFindsTheStandingExcess()
{
    QFETCH(std::vector<quint64>, levels);
    QFETCH(quint64, excess);
    constexpr std::uint64_t kTarget = 960;
    QueueSettle settle;
    settle.arm(48000, 48000);
    for (int step = 0; step < 49; ++step) {
        QCOMPARE(settle.observe(levels[std::size_t(step) % levels.size()], kTarget, 480), std::uint64_t(0));
        QVERIFY(settle.armed());
    }
    QCOMPARE(settle.observe(levels[49 % levels.size()], kTarget, 480), std::uint64_t(excess));
    QVERIFY(!settle.armed());
    QCOMPARE(settle.observe(levels[0], kTarget, 480), std::uint64_t(0)); // over until armed again
}

} // namespace test_queue_margin

QTEST_GUILESS_MAIN(test_queue_margin::TestQueueMargin)
#include "test_queue_margin.moc"
