#include "core/audio/engine/paths/queue_control/clock_skew_estimate.h"
#include "core/audio/engine/paths/queue_control/drift_controller.h"

#include <QTest>

#include <cmath>
#include <random>

namespace test_clock_skew_estimate {

using namespace zolv::engine;

namespace {

// A device whose packets of `packetFrames` come at its own rate, `skew` off the nominal one, each
// stamped `jitterSeconds` off its true time at most (uniformly, from a fixed seed) and, with
// `alternating`, sized a tenth of a packet above and below in turn. A consumer waking every 5 ms
// notes the newest stamp and asks for the verdict, as the engine's blocks do.
struct StampedDevice {
    double rate = 48000.0;
    double skew = 0.0;
    std::uint32_t packetFrames = 480;
    double jitterSeconds = 0.0;
    bool alternating = false;
    unsigned seed = 1;
    // Stamps of arrivals (noteArrival): late, never early, in runs of 50-250 ms whose packets come
    // up to a random 0-`holdUpSeconds` late, most of them a little, a few by nearly all of it.
    double holdUpSeconds = 0.0;

    struct Verdict {
        bool seeded = false;
        double skew = 0.0;
        double atSeconds = -1.0; // when the estimate ended (-1: still collecting)
    };

    Verdict run(ClockSkewEstimate &estimate, double seconds, double origin = 0.0) const
    {
        std::minstd_rand random(seed);
        std::uniform_real_distribution<double> jitter(-jitterSeconds, jitterSeconds);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        double runEnds = 0.0;
        double runLateness = 0.0;
        const auto lateness = [&](double at) {
            if (holdUpSeconds <= 0.0)
                return 0.0;
            if (at >= runEnds) {
                runEnds = at + 0.05 + 0.2 * unit(random);
                runLateness = holdUpSeconds * unit(random);
            }
            const double u = unit(random);
            return runLateness * u * u;
        };
        const double deviceRate = rate * (1.0 + skew);
        double position = 0.0;
        std::uint64_t packet = 0;
        double nextStamp = 0.0;
        double nextFrames = 0.0;
        const auto nextPacket = [&] {
            const double frames = packetFrames + (alternating ? (packet % 2 == 0 ? 0.1 : -0.1) * packetFrames : 0.0);
            position += frames;
            nextFrames = position;
            nextStamp = position / deviceRate + (jitterSeconds > 0.0 ? jitter(random) : 0.0);
            nextStamp += lateness(position / deviceRate);
            ++packet;
        };
        nextPacket();
        Verdict verdict;
        for (int step = 1; step * 0.005 <= seconds + 1e-9; ++step) {
            const double now = step * 0.005;
            double stampSeconds = -1.0, stampFrames = 0.0;
            while (nextStamp <= now) {
                stampSeconds = nextStamp;
                stampFrames = nextFrames;
                nextPacket();
            }
            if (stampSeconds >= 0.0 && holdUpSeconds > 0.0)
                estimate.noteArrival(origin + stampSeconds, stampFrames, rate);
            else if (stampSeconds >= 0.0)
                estimate.note(origin + stampSeconds, stampFrames);
            double measured = 0.0;
            if (estimate.takeSkew(rate, measured)) {
                verdict.seeded = true;
                verdict.skew = measured;
            }
            if (!estimate.collecting() && verdict.atSeconds < 0.0)
                verdict.atSeconds = now;
        }
        return verdict;
    }
};

} // namespace

class TestClockSkewEstimate : public QObject
{
    Q_OBJECT

private slots:
    void knownSkewWithinASecondOrTwo_data();
    void knownSkewWithinASecondOrTwo();
    void agreeingClocksGiveNoSkew_data();
    void agreeingClocksGiveNoSkew();
    void scatteredStampsGiveUpWithoutAVerdict();
    void heldUpArrivalsTellTheSkewFromTheEarliest_data();
    void heldUpArrivalsTellTheSkewFromTheEarliest();
    void aNewStreamStartsTheEstimateAgain();
    void seedStartsTheLawAtTheSkewOnce_data();
    void seedStartsTheLawAtTheSkewOnce();
    void anUnsettledDrawIsWaitedOut_data();
    void anUnsettledDrawIsWaitedOut();
    void theVerdictWaitsForSettledPositions_data();
    void theVerdictWaitsForSettledPositions();
};

void TestClockSkewEstimate::knownSkewWithinASecondOrTwo_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("skewPpm");
    QTest::addColumn<double>("jitterMs");
    QTest::addColumn<bool>("alternating");
    QTest::addColumn<double>("latestSeconds"); // the verdict comes by then
    QTest::addColumn<double>("errorPpm");      // within this of the skew
    // Exact stamps: the verdict as soon as they span a second (a packet later at most).
    for (double skew : {-1000.0, -500.0, 200.0, 1000.0})
        QTest::addRow("48 kHz, %+g ppm, exact", skew) << 48000.0 << skew << 0.0 << false << 1.02 << 0.5;
    QTest::newRow("44.1 kHz, -1000 ppm, exact") << 44100.0 << -1000.0 << 0.0 << false << 1.02 << 0.5;
    QTest::newRow("44.1 kHz, +20 ppm, exact") << 44100.0 << 20.0 << 0.0 << false << 1.02 << 0.5;
    // Packets of alternating sizes are stamped where they start: the line is the same.
    QTest::newRow("alternating packets, +1000 ppm") << 48000.0 << 1000.0 << 0.0 << true << 1.02 << 0.5;
    // Stamps scattered by +-0.5 ms (a scheduler's wake): later, within three standard errors.
    QTest::newRow("jittered, -1000 ppm") << 48000.0 << -1000.0 << 0.5 << false << 2.0 << 150.0;
    QTest::newRow("jittered, +1000 ppm at 44.1 kHz") << 44100.0 << 1000.0 << 0.5 << false << 2.0 << 150.0;
    QTest::newRow("jittered alternating, +500 ppm") << 48000.0 << 500.0 << 0.5 << true << 2.0 << 150.0;
}

void TestClockSkewEstimate::knownSkewWithinASecondOrTwo()
{
    QFETCH(double, rate);
    QFETCH(double, skewPpm);
    QFETCH(double, jitterMs);
    QFETCH(bool, alternating);
    QFETCH(double, latestSeconds);
    QFETCH(double, errorPpm);
    StampedDevice device;
    device.rate = rate;
    device.skew = skewPpm * 1e-6;
    device.packetFrames = std::uint32_t(rate / 100.0);
    device.jitterSeconds = jitterMs * 1e-3;
    device.alternating = alternating;
    ClockSkewEstimate estimate;
    // Stamps from an engine clock that has run for a day: the line's origin is its first stamp.
    const StampedDevice::Verdict verdict = device.run(estimate, 5.0, 86400.0);
    QVERIFY(verdict.seeded);
    QVERIFY2(verdict.atSeconds >= ClockSkewEstimate::kSpanSeconds && verdict.atSeconds <= latestSeconds,
             qPrintable(QString::number(verdict.atSeconds)));
    QVERIFY2(std::abs(verdict.skew * 1e6 - skewPpm) <= errorPpm, qPrintable(QString::number(verdict.skew * 1e6)));
}

// The same clock on both sides (a sound server with one clock): the estimate ends with no skew,
// whatever the stamps' scatter, so the drift law keeps what it has.
void TestClockSkewEstimate::agreeingClocksGiveNoSkew_data()
{
    QTest::addColumn<double>("jitterMs");
    QTest::addColumn<unsigned>("seed");
    QTest::newRow("exact") << 0.0 << 1u;
    for (unsigned seed = 1; seed <= 4; ++seed)
        QTest::addRow("+-0.5 ms, draw %u", seed) << 0.5 << seed;
    QTest::newRow("+-0.2 ms") << 0.2 << 7u;
}

void TestClockSkewEstimate::agreeingClocksGiveNoSkew()
{
    QFETCH(double, jitterMs);
    QFETCH(unsigned, seed);
    StampedDevice device;
    device.jitterSeconds = jitterMs * 1e-3;
    device.seed = seed;
    ClockSkewEstimate estimate;
    const StampedDevice::Verdict verdict = device.run(estimate, 5.0);
    QVERIFY2(!verdict.seeded, qPrintable(QString::number(verdict.skew * 1e6)));
    QVERIFY2(verdict.atSeconds > 0.0 && verdict.atSeconds <= 2.0, qPrintable(QString::number(verdict.atSeconds)));
}

// Stamps scattered by +-5 ms never know the skew to 50 ppm within 4 s: no verdict, and the
// estimate ends there rather than guessing.
void TestClockSkewEstimate::scatteredStampsGiveUpWithoutAVerdict()
{
    StampedDevice device;
    device.skew = 1000e-6;
    device.jitterSeconds = 5e-3;
    ClockSkewEstimate estimate;
    const StampedDevice::Verdict verdict = device.run(estimate, 6.0);
    QVERIFY(!verdict.seeded);
    QVERIFY2(std::abs(verdict.atSeconds - ClockSkewEstimate::kGiveUpSeconds) <= 0.03,
             qPrintable(QString::number(verdict.atSeconds)));
}

// A capture's packets reaching a loaded desktop: held up by up to 1.5 ms in runs (a line through
// every stamp was seen hundreds of ppm off). The earliest of each bin lie on the device's clock.
void TestClockSkewEstimate::heldUpArrivalsTellTheSkewFromTheEarliest_data()
{
    QTest::addColumn<double>("skewPpm");
    QTest::addColumn<unsigned>("seed");
    for (unsigned seed = 1; seed <= 3; ++seed) {
        QTest::addRow("-1000 ppm, draw %u", seed) << -1000.0 << seed;
        QTest::addRow("+160 ppm, draw %u", seed) << 160.0 << seed;
        QTest::addRow("agreeing clocks, draw %u", seed) << 0.0 << seed;
    }
}

void TestClockSkewEstimate::heldUpArrivalsTellTheSkewFromTheEarliest()
{
    QFETCH(double, skewPpm);
    QFETCH(unsigned, seed);
    StampedDevice device;
    device.skew = skewPpm * 1e-6;
    device.packetFrames = 96;
    device.holdUpSeconds = 1.5e-3;
    device.seed = seed;
    ClockSkewEstimate estimate;
    const StampedDevice::Verdict verdict = device.run(estimate, 5.0, 3600.0);
    QVERIFY(estimate.concluded());
    QVERIFY2(verdict.atSeconds >= ClockSkewEstimate::kSpanSeconds && verdict.atSeconds <= 2.0,
             qPrintable(QString::number(verdict.atSeconds)));
    const double measuredPpm = verdict.seeded ? verdict.skew * 1e6 : 0.0;
    QVERIFY2(std::abs(measuredPpm - skewPpm) <= 30.0, qPrintable(QString::number(measuredPpm)));
}

// A device stream started anew counts its positions from 0 again: the stamps of the old one do
// not bend the line of the new one.
void TestClockSkewEstimate::aNewStreamStartsTheEstimateAgain()
{
    ClockSkewEstimate estimate;
    StampedDevice fast;
    fast.skew = 1000e-6;
    QVERIFY(!fast.run(estimate, 0.6, 100.0).seeded);
    QVERIFY(estimate.collecting());
    StampedDevice slow;
    slow.skew = -500e-6;
    const StampedDevice::Verdict verdict = slow.run(estimate, 2.0, 100.7);
    QVERIFY(verdict.seeded);
    QVERIFY2(std::abs(verdict.skew * 1e6 + 500.0) <= 0.5, qPrintable(QString::number(verdict.skew * 1e6)));
}

// The drift law starts at the ratio the device's skew asks for: as much faster for a capture
// (it fills the queue), 1 / (1 + skew) for a render device (it drains it), within the limit; once
// per reset.
void TestClockSkewEstimate::seedStartsTheLawAtTheSkewOnce_data()
{
    QTest::addColumn<double>("skewPpm");
    QTest::addColumn<bool>("drains");
    QTest::addColumn<double>("integralPpm");
    QTest::newRow("slow capture") << -1000.0 << false << -1000.0;
    QTest::newRow("fast capture") << 700.0 << false << 700.0;
    QTest::newRow("fast render device") << 1000.0 << true << 1e6 / 1.001 - 1e6;
    QTest::newRow("slow render device") << -500.0 << true << 1e6 / 0.9995 - 1e6;
    QTest::newRow("beyond the limit") << 3000.0 << false << kDriftLimit * 1e6;
}

void TestClockSkewEstimate::seedStartsTheLawAtTheSkewOnce()
{
    QFETCH(double, skewPpm);
    QFETCH(bool, drains);
    QFETCH(double, integralPpm);
    const auto side = drains ? DriftController::DeviceSide::Drains : DriftController::DeviceSide::Fills;
    DriftController drift;
    drift.integral = 0.0004; // what the law took from the queue so far goes
    const double rate = 48000.0;
    const double deviceRate = rate * (1.0 + skewPpm * 1e-6);
    int seeds = 0;
    double seededAt = 0.0;
    for (int packet = 1; packet <= 200; ++packet) { // 2 s of 10 ms packets
        drift.clock.note(packet * 480.0 / deviceRate, packet * 480.0);
        if (drift.seedFromClock(rate, side, kDriftLimit)) {
            ++seeds;
            seededAt = packet * 0.01;
        }
    }
    QCOMPARE(seeds, 1);
    QVERIFY2(seededAt <= 1.02, qPrintable(QString::number(seededAt)));
    QVERIFY2(std::abs(drift.integral * 1e6 - integralPpm) < 0.01, qPrintable(QString::number(drift.integral * 1e6)));

    // A reset forgets the skew and lets the next stamps seed it again.
    drift.reset();
    QCOMPARE(drift.integral, 0.0);
    for (int packet = 1; packet <= 120; ++packet) {
        drift.clock.note(50.0 + packet * 480.0 / deviceRate, packet * 480.0);
        seeds += drift.seedFromClock(rate, side, kDriftLimit) ? 1 : 0;
    }
    QCOMPARE(seeds, 2);
    QVERIFY2(std::abs(drift.integral * 1e6 - integralPpm) < 0.01, qPrintable(QString::number(drift.integral * 1e6)));
}

// A render device's reports that run far off its clock after a start (`settlingPpm` for
// `settlingSeconds`), then at `skewPpm`, or wandering by `wanderPpm` each second in turn: with the
// check for an unsettled draw the verdict is the skew it settles at, once two spans agree, and a
// draw that never settles ends the estimate without one (the law then learns from its queue).
// A settled draw's verdict comes as soon as before.
void TestClockSkewEstimate::anUnsettledDrawIsWaitedOut_data()
{
    QTest::addColumn<double>("settlingPpm");
    QTest::addColumn<double>("settlingSeconds");
    QTest::addColumn<double>("skewPpm");
    QTest::addColumn<double>("wanderPpm");
    QTest::addColumn<bool>("seeded");
    QTest::addColumn<double>("latestSeconds"); // the estimate is over by then
    QTest::newRow("settled from the start") << 0.0 << 0.0 << 300.0 << 0.0 << true << 1.02;
    QTest::newRow("4,000 ppm slow for 2.3 s") << -4000.0 << 2.3 << 300.0 << 0.0 << true << 5.5;
    // The line through the bend is confident only at 2.9 s, and 700 ppm off the truth there.
    QTest::newRow("6,000 ppm fast for 0.6 s") << 6000.0 << 0.6 << -400.0 << 0.0 << true << 5.0;
    QTest::newRow("4,000 ppm slow for 2.3 s, then the clocks agree") << -4000.0 << 2.3 << 0.0 << 0.0 << false << 5.5;
    QTest::newRow("4,000 ppm slow all along") << -4000.0 << 20.0 << 0.0 << 0.0 << false << 10.1;
    QTest::newRow("4,000 ppm slow for 1 s, then wandering") << -4000.0 << 1.0 << 200.0 << 400.0 << false << 10.1;
}

void TestClockSkewEstimate::anUnsettledDrawIsWaitedOut()
{
    QFETCH(double, settlingPpm);
    QFETCH(double, settlingSeconds);
    QFETCH(double, skewPpm);
    QFETCH(double, wanderPpm);
    QFETCH(bool, seeded);
    QFETCH(double, latestSeconds);
    ClockSkewEstimate estimate;
    estimate.checkUnsettledDraws();
    constexpr double kRate = 48000.0;
    double position = 0.0;
    int verdicts = 0;
    double skew = 0.0;
    double overAt = -1.0;
    for (int event = 1; event <= 1500; ++event) { // 15 s of 10 ms events
        const double now = event * 0.01;
        const double second = std::floor(now);
        const double ppm = now <= settlingSeconds ? settlingPpm : skewPpm + (int(second) % 2 == 0 ? wanderPpm : -wanderPpm);
        position += 0.01 * kRate * (1.0 + ppm * 1e-6);
        estimate.note(100.0 + now, std::round(position));
        double measured = 0.0;
        if (estimate.takeSkew(kRate, measured)) {
            ++verdicts;
            skew = measured;
        }
        if (overAt < 0.0 && !estimate.collecting())
            overAt = now;
    }
    qInfo("over at %.2f s, %d verdicts, the last %.0f ppm", overAt, verdicts, skew * 1e6);
    QVERIFY2(overAt > 0.0 && overAt <= latestSeconds, qPrintable(QString::number(overAt)));
    QCOMPARE(verdicts, seeded ? 1 : 0);
    QCOMPARE(estimate.concluded(), seeded || (wanderPpm == 0.0 && settlingSeconds < 15.0));
    if (seeded)
        QVERIFY2(std::abs(skew * 1e6 - skewPpm) < 5.0, qPrintable(QString::number(skew * 1e6)));
    // A restart keeps the check: the same settling draw again ends at the same verdict.
    estimate.restart();
    QVERIFY(estimate.collecting());
    position = 0.0;
    int again = 0;
    for (int event = 1; event <= 300; ++event) {
        const double now = event * 0.01;
        position += 0.01 * kRate * (1.0 + -4000e-6);
        estimate.note(200.0 + now, std::round(position));
        double measured = 0.0;
        again += estimate.takeSkew(kRate, measured) ? 1 : 0;
    }
    QCOMPARE(again, 0);
}

// A sound server's render device whose position is a line through its readings: while the line
// fills its window (1.28 s after the start, and again after a flush 0.9 s after it first settled)
// it advances at half the device's skew and says so; the render path then waits
// (waitForSettledPositions) instead of noting. The verdict is the device's skew, from the settled
// positions alone (the ones before the flush gone), within 5 ppm; a line that never settles ends
// the estimate without a verdict at kCheckedGiveUpSeconds, leaving the law to its queue.
void TestClockSkewEstimate::theVerdictWaitsForSettledPositions_data()
{
    QTest::addColumn<double>("skewPpm");
    QTest::addColumn<bool>("settles");
    QTest::newRow("400 ppm fast") << 400.0 << true;
    QTest::newRow("300 ppm slow") << -300.0 << true;
    QTest::newRow("a line that never settles") << 400.0 << false;
}

void TestClockSkewEstimate::theVerdictWaitsForSettledPositions()
{
    QFETCH(double, skewPpm);
    QFETCH(bool, settles);
    constexpr double kRate = 48000.0;
    constexpr double kFillSeconds = 1.28;
    constexpr double kFlushAt = kFillSeconds + 0.9;
    ClockSkewEstimate estimate;
    estimate.checkUnsettledDraws();
    double position = 0.0;
    int verdicts = 0;
    double skew = 0.0;
    double overAt = -1.0;
    for (int event = 1; event <= 1500; ++event) { // 15 s of 10 ms events
        const double now = event * 0.01;
        const bool settling = !settles || now < kFillSeconds || (now >= kFlushAt && now < kFlushAt + kFillSeconds);
        position += 0.01 * kRate * (1.0 + (settling ? 0.5 : 1.0) * skewPpm * 1e-6);
        if (settling)
            estimate.waitForSettledPositions(100.0 + now);
        else
            estimate.note(100.0 + now, std::round(position));
        double measured = 0.0;
        if (estimate.takeSkew(kRate, measured)) {
            ++verdicts;
            skew = measured;
        }
        if (overAt < 0.0 && !estimate.collecting())
            overAt = now;
    }
    if (!settles) {
        QVERIFY2(overAt > 0.0 && overAt <= ClockSkewEstimate::kCheckedGiveUpSeconds + 0.02, qPrintable(QString::number(overAt)));
        QVERIFY(!estimate.concluded());
        QCOMPARE(verdicts, 0);
        return;
    }
    QCOMPARE(verdicts, 1);
    QVERIFY2(std::abs(skew * 1e6 - skewPpm) < 5.0, qPrintable(QString::number(skew * 1e6)));
    QVERIFY2(overAt >= kFlushAt + kFillSeconds + ClockSkewEstimate::kSpanSeconds, qPrintable(QString::number(overAt)));
}

} // namespace test_clock_skew_estimate

QTEST_GUILESS_MAIN(test_clock_skew_estimate::TestClockSkewEstimate)
#include "test_clock_skew_estimate.moc"
