#include "core/audio/engine/paths/queue_control/drift_controller.h"
#include "core/audio/engine/paths/queue_control/level_trend.h"

#include <QList>
#include <QTest>

#include <cmath>
#include <vector>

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

// A render queue as a sound server drains it: the engine pushes 480-frame blocks every 10 ms of
// real time, and the device wakes every 2 ms of real time and draws its frames at `deviceSkew`
// plus a wander of its own (`wander(t)`, in ppm, t in seconds of the replay), each of them
// `ratio` lane frames. What the law sees as a step's length is what the device drew, at its
// nominal rate, as an output path sees it.
class WanderingDrawQueue
{
public:
    static constexpr double kRate = 48000.0;
    static constexpr double kWake = 0.002;
    static constexpr double kBlock = 480.0;

    explicit WanderingDrawQueue(double level) : queued(level) {}

    struct Step {
        double spread = 0.0;
        double drawn = 0.0;
    };
    Step wake(double deviceSkew, double wanderPpm)
    {
        while (nextPush <= now) {
            queued += kBlock;
            lastPush = nextPush;
            nextPush += kBlock / kRate;
        }
        Step step;
        step.spread = LevelTrend::spreadLevel(std::floor(queued), kBlock, now - lastPush, kBlock / kRate);
        step.drawn = kRate * kWake * (1.0 + deviceSkew + wanderPpm * 1e-6);
        now += kWake;
        return step;
    }
    void take(double frames) { queued -= frames; }
    double time() const { return now; }

private:
    double queued;
    double now = 0.0;
    double nextPush = 0.001;
    double lastPush = 0.001 - kBlock / kRate;
};

class TestLevelTrend : public QObject
{
    Q_OBJECT

private slots:
    void findsTheRatioThatHoldsTheQueue_data();
    void findsTheRatioThatHoldsTheQueue();
    void anInterruptedWatchStartsAgain();
    void theLawWaitsForTheClockVerdict();
    void aWanderingDrawStepsNoCorrection_data();
    void aWanderingDrawStepsNoCorrection();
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
    // The first watch's verdict waits for the second's to confirm it.
    QVERIFY(!run(1000));
    QVERIFY(run(2000));
    QVERIFY2(std::abs(law.integral - 600e-6) < 10e-6, qPrintable(QString::number(law.integral * 1e6)));
    // A reset forgets it and watches again.
    law.reset();
    QCOMPARE(law.integral, 0.0);
    QVERIFY(law.trend.watching());
}

// A render law seeded from the device's stamps on a server whose draw wanders for seconds (a
// PipeWire monitor output was seen drawing 1,500 ppm slow of its stamps over the 2 s after a
// start, then 1,000 ppm fast over the next 4 s): the trend's first watch, taken alone, would set
// the integral 1,500 ppm off and the second 2,500 ppm the other way. Watches that disagree move
// nothing; a seed some hundred ppm off what holds the queue (as a host's position reports give
// it) is still corrected by each watch.
void TestLevelTrend::aWanderingDrawStepsNoCorrection_data()
{
    QTest::addColumn<bool>("stamped");        // false: stamps too scattered for a verdict
    QTest::addColumn<double>("stampSkew");    // the device's rate its stamps tell, less 1
    QTest::addColumn<double>("deviceSkew");   // the rate it draws at in the long run, less 1
    QTest::addColumn<QList<double>>("wander"); // ppm, a value for each 2 s from the seed on
    QTest::addColumn<int>("moves");           // the trend's moves of the integral
    // How near what holds the queue the integral ends: a wander leaves its mark on what the law
    // learnt from the queue meanwhile.
    QTest::addColumn<double>("within");
    QTest::newRow("PipeWire's wandering draw")
        << true << 400e-6 << 400e-6 << QList<double>{-1500.0, 1000.0, 1000.0, -600.0, 0.0} << 0 << 200e-6;
    // Without a seed the law learns the skew from the queue over a minute: no bound on where it ends.
    QTest::newRow("PipeWire's wandering draw, no verdict from the stamps")
        << false << 0.0 << 400e-6 << QList<double>{1200.0, -1000.0, -1000.0, 600.0, 0.0} << 0 << kDriftLimit;
    QTest::newRow("wandering less than a watch's reach")
        << true << 400e-6 << 400e-6 << QList<double>{-60.0, 30.0, 30.0, 0.0, 0.0} << 2 << 50e-6;
    QTest::newRow("stamps 300 ppm off, a steady draw") << true << 100e-6 << 400e-6 << QList<double>{0.0, 0.0, 0.0, 0.0, 0.0} << 2 << 50e-6;
}

void TestLevelTrend::aWanderingDrawStepsNoCorrection()
{
    QFETCH(bool, stamped);
    QFETCH(double, stampSkew);
    QFETCH(double, deviceSkew);
    QFETCH(QList<double>, wander);
    QFETCH(int, moves);
    QFETCH(double, within);
    DriftController law;
    for (int i = 0; i < 100; ++i) {
        const double scatter = stamped ? 0.0 : (i % 2 == 0 ? 96.0 : -96.0);
        law.clock.note(i * 0.05, i * 0.05 * WanderingDrawQueue::kRate * (1.0 + stampSkew) + scatter + 200.0);
        if (law.seedFromClock(WanderingDrawQueue::kRate, DriftController::DeviceSide::Drains, kDriftLimit))
            break;
    }
    QCOMPARE(law.clock.concluded(), stamped);
    QVERIFY(!law.clock.collecting());
    // What holds the queue in the long run: the engine's rate over the device's.
    const double truth = 1.0 / (1.0 + deviceSkew) - 1.0;
    const double target = 2000.0;
    WanderingDrawQueue queue(target);
    int moved = 0;
    double largestStep = 0.0;
    std::vector<double> history; // the integral at each wake
    const int wakes = int(2.0 * wander.size() / WanderingDrawQueue::kWake);
    const int window = int(0.3 / WanderingDrawQueue::kWake);
    for (int i = 0; i < wakes; ++i) {
        const double wanderPpm = wander[std::min<qsizetype>(qsizetype(queue.time() / 2.0), wander.size() - 1)];
        const WanderingDrawQueue::Step step = queue.wake(deviceSkew, wanderPpm);
        const double error = (step.spread - target) / WanderingDrawQueue::kRate;
        const double seconds = step.drawn / WanderingDrawQueue::kRate;
        const double ratio = law.step(error, seconds, kDriftLimit);
        const double consumed = step.drawn * ratio;
        queue.take(consumed);
        moved += law.noteLevel(seconds, step.spread, ratio, consumed, kDriftLimit) ? 1 : 0;
        history.push_back(law.integral);
        if (history.size() > std::size_t(window))
            largestStep = std::max(largestStep, std::abs(law.integral - history[history.size() - 1 - window]));
    }
    const QString figures = QStringLiteral("the integral at %1 ppm (what holds the queue %2), its largest move in 0.3 s %3 ppm")
                                .arg(law.integral * 1e6)
                                .arg(truth * 1e6)
                                .arg(largestStep * 1e6);
    if (moves == 0)
        QVERIFY2(largestStep < 50e-6, qPrintable(figures));
    QCOMPARE(moved, moves);
    QVERIFY2(std::abs(law.integral - truth) < within, qPrintable(figures));
}

} // namespace test_level_trend

QTEST_APPLESS_MAIN(test_level_trend::TestLevelTrend)
#include "test_level_trend.moc"
