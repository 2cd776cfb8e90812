#include "core/audio/engine/paths/queue_control/drift_controller.h"
#include "core/audio/engine/paths/queue_control/level_trend.h"

#include <QTest>

#include <cmath>

namespace test_level_trend {

using namespace zolv::engine;

// A queue fed in packets by a device clock `skew` off the consumer's, drained by a consumer that
// wakes every 2 ms and takes 96 frames times its ratio; the packets' first arrival lies `phase`
// of a packet's time after the first wake. The ratio that holds this queue is the supply's rate
// over the consumer's base rate: 1 + skew, whatever the ratio it runs at meanwhile.
class FedQueue
{
public:
    static constexpr double kRate = 48000.0;
    static constexpr double kStepFrames = 96.0;

    FedQueue(double skew, double packetFrames, double phase, double level)
        : packet(packetFrames)
        , interval(packetFrames / (kRate * (1.0 + skew)))
        , nextArrival(phase * packetFrames / (kRate * (1.0 + skew)))
        , lastArrival(nextArrival - interval)
        , queued(level)
    {
    }

    // One wake at `ratio`: the arrivals up to now, then the level found (spread as the engine
    // spreads it) and what the step took.
    struct Step {
        double found = 0.0;
        double spread = 0.0;
        double consumed = 0.0;
    };
    Step wake(double ratio)
    {
        while (nextArrival <= now) {
            queued += packet;
            lastArrival = nextArrival;
            nextArrival += interval;
        }
        Step step;
        step.found = std::floor(queued);
        step.spread = LevelTrend::spreadLevel(step.found, packet, now - lastArrival, interval);
        step.consumed = kStepFrames * ratio;
        queued -= step.consumed;
        now += kStepFrames / kRate;
        return step;
    }

    // Frames that leave the queue outside any step (a cut).
    void cut(double frames) { queued -= frames; }

private:
    double packet;
    double interval;
    double nextArrival;
    double lastArrival; // the packet before the first, which the queue's level already holds
    double queued;
    double now = 0.0;
};

class TestLevelTrend : public QObject
{
    Q_OBJECT

private slots:
    void findsTheRatioThatHoldsTheQueue_data();
    void findsTheRatioThatHoldsTheQueue();
    void anInterruptedWatchStartsAgain();
    void theLawWaitsForTheClockVerdict();
};

void TestLevelTrend::findsTheRatioThatHoldsTheQueue_data()
{
    QTest::addColumn<double>("skew");
    QTest::addColumn<double>("ratio"); // the ratio the consumer runs at through the watches
    QTest::addColumn<double>("packet");
    QTest::addColumn<double>("phase");
    // A law seeded 300 ppm short of a device 450 ppm fast (what a host's position reports gave).
    QTest::newRow("seed 300 ppm short, 10 ms packets") << 450e-6 << 1.0 + 150e-6 << 480.0 << 0.5;
    QTest::newRow("a slow device, law at 1") << -800e-6 << 1.0 << 480.0 << 0.3;
    QTest::newRow("already held") << 200e-6 << 1.0 + 200e-6 << 480.0 << 0.7;
    // Packets as long as the wake's cycle, the first arriving 1 ms after a wake: the skew
    // (1000 ppm slips 2 us a cycle) carries an arrival across a wake in the middle of each watch,
    // and the level found steps by a whole packet there.
    QTest::newRow("2 ms packets crossing the wakes") << 1000e-6 << 1.0 << 96.0 << 0.5;
    QTest::newRow("2 ms packets, slow device crossing") << -1000e-6 << 1.0 << 96.0 << 0.5;
}

void TestLevelTrend::findsTheRatioThatHoldsTheQueue()
{
    QFETCH(double, skew);
    QFETCH(double, ratio);
    QFETCH(double, packet);
    QFETCH(double, phase);
    FedQueue queue(skew, packet, phase, 4000.0);
    LevelTrend trend;
    std::vector<double> verdicts;
    std::vector<double> stepsToVerdict;
    // The watches: 2 s, then 4 s more; every wake after the second one's verdict changes nothing.
    for (int i = 0; i < 5000; ++i) {
        const FedQueue::Step step = queue.wake(ratio);
        double held = 0.0;
        if (trend.observe(FedQueue::kStepFrames / FedQueue::kRate, step.spread, ratio, step.consumed, held)) {
            verdicts.push_back(held);
            stepsToVerdict.push_back(i + 1);
        }
    }
    QCOMPARE(verdicts.size(), std::size_t(2));
    QCOMPARE(stepsToVerdict[0], 1000.0);
    QCOMPARE(stepsToVerdict[1], 3000.0);
    for (const double held : verdicts)
        QVERIFY2(std::abs((held - 1.0) - skew) < 10e-6,
                 qPrintable(QStringLiteral("held %1 ppm, the device %2 ppm").arg((held - 1.0) * 1e6).arg(skew * 1e6)));
    QVERIFY(!trend.watching());
}

// An underrun or a cut within a watch: the levels before it say nothing, and the watch runs its
// whole length again from the next step.
void TestLevelTrend::anInterruptedWatchStartsAgain()
{
    FedQueue queue(500e-6, 480.0, 0.5, 4000.0);
    LevelTrend trend;
    double held = 0.0;
    for (int i = 0; i < 600; ++i) {
        const FedQueue::Step step = queue.wake(1.0);
        QVERIFY(!trend.observe(FedQueue::kStepFrames / FedQueue::kRate, step.spread, 1.0, step.consumed, held));
    }
    trend.interrupt();
    queue.cut(500.0);
    int steps = 0;
    bool done = false;
    while (!done && steps < 2000) {
        const FedQueue::Step step = queue.wake(1.0);
        // The levels stand 500 frames off the line of those before the interrupt: those must not count.
        done = trend.observe(FedQueue::kStepFrames / FedQueue::kRate, step.spread, 1.0, step.consumed, held);
        ++steps;
    }
    QCOMPARE(steps, 1000);
    QVERIFY2(std::abs((held - 1.0) - 500e-6) < 10e-6, qPrintable(QString::number((held - 1.0) * 1e6)));
}

// The law moves its integral only once the device's stamps gave their verdict: a watch under the
// clock's seed still to come would be cut in two by it.
void TestLevelTrend::theLawWaitsForTheClockVerdict()
{
    DriftController law;
    FedQueue queue(600e-6, 480.0, 0.5, 4000.0);
    const auto run = [&](int steps) {
        bool moved = false;
        for (int i = 0; i < steps; ++i) {
            const FedQueue::Step step = queue.wake(law.primedRatio());
            moved = law.noteLevel(FedQueue::kStepFrames / FedQueue::kRate, step.spread, law.primedRatio(), step.consumed,
                                  kDriftLimit)
                || moved;
        }
        return moved;
    };
    QVERIFY(law.clock.collecting());
    QVERIFY(!run(3000));
    QCOMPARE(law.integral, 0.0);
    // Stamps that agree with the engine's clock: a verdict of no skew, the estimate is over.
    for (int i = 0; i < 40; ++i)
        law.clock.note(i * 0.05, i * 0.05 * 48000.0);
    double skew = 0.0;
    QVERIFY(!law.clock.takeSkew(48000.0, skew));
    QVERIFY(!law.clock.collecting());
    QVERIFY(run(1000));
    QVERIFY2(std::abs(law.integral - 600e-6) < 10e-6, qPrintable(QString::number(law.integral * 1e6)));
    // A reset forgets it and watches again.
    law.reset();
    QCOMPARE(law.integral, 0.0);
    QVERIFY(law.trend.watching());
}

} // namespace test_level_trend

QTEST_APPLESS_MAIN(test_level_trend::TestLevelTrend)
#include "test_level_trend.moc"
