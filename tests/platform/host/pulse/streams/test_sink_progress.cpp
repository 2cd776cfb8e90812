// The sink's progress line against the line the readings were drawn from: readings that scatter
// by their arrival and by when the sink thread ran, a few far off, and a sink clock a little fast
// or slow.

#include "platform/host/pulse/streams/sink_progress.h"

#include <QTest>

#include <cmath>
#include <random>

namespace test_sink_progress {

using namespace zolv::platform::host;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr qint64 kStartNs = qint64(86400) * 1000000000; // a day of uptime on the client's clock
constexpr qint64 kReadingEveryNs = 10000000;            // once a period of 10 ms
constexpr std::int64_t kFramesAtStart = 123456;
constexpr int kReadings = 1000;                         // 10 s
constexpr int kSettleReadings = 64;
constexpr double kToleranceFrames = 24.0;               // half a millisecond

// Frames the sink has truly played at `nanoseconds`, on a clock `ppm` off the client's.
double truePlayed(qint64 nanoseconds, double ppm)
{
    return double(kFramesAtStart) + double(nanoseconds - kStartNs) * 1e-9 * kRate * (1.0 + ppm * 1e-6);
}

} // namespace

class TestSinkProgress : public QObject
{
    Q_OBJECT

private slots:
    // After the first readings the line stays within half a millisecond of the true progress at
    // every reading, though single readings scatter by up to 2 ms and one in ten is 8 ms late.
    void followsTheTrueProgress_data()
    {
        QTest::addColumn<double>("ppm");
        QTest::addColumn<int>("lateEvery"); // 0: none
        QTest::newRow("one clock") << 0.0 << 0;
        QTest::newRow("sink 300 ppm fast") << 300.0 << 0;
        QTest::newRow("sink 300 ppm slow") << -300.0 << 0;
        QTest::newRow("late readings") << 0.0 << 10;
        QTest::newRow("late readings, sink fast") << 300.0 << 10;
    }
    void followsTheTrueProgress()
    {
        QFETCH(double, ppm);
        QFETCH(int, lateEvery);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> scatterMs(-1.0, 1.0);
        SinkProgress progress;
        progress.reset(kRate);
        QVERIFY(progress.empty());
        double worst = 0.0;
        for (int reading = 0; reading < kReadings; ++reading) {
            const qint64 at = kStartNs + reading * kReadingEveryNs;
            double errorMs = scatterMs(random);
            if (lateEvery != 0 && reading % lateEvery == 0)
                errorMs += 8.0;
            // A reading taken late is stamped with the time it was asked for.
            const auto frames = std::int64_t(std::llround(truePlayed(at, ppm) - errorMs * kRate / 1000.0));
            progress.add(frames, at);
            QVERIFY(!progress.empty());
            const qint64 between = at + kReadingEveryNs / 2;
            if (reading >= kSettleReadings)
                worst = std::max(worst, std::abs(double(progress.at(between)) - truePlayed(between, ppm)));
        }
        QVERIFY2(worst <= kToleranceFrames, qPrintable(QString::number(worst)));
    }

    // A consumer that measures the sink's rate from the line (a least-squares line through it
    // every 10 ms over a second) from the first reading on which the line is settled(), readings
    // every 20 ms scattered by up to 0.3 ms, at the start and after each of many clear()s: on
    // average within 20 ppm of the sink's skew, each second within 150 ppm (the median of 64 such
    // readings wanders by some 50 ppm over a second). While the window fills, the line advances at
    // about half the skew, and it is not settled.
    void settledLineAdvancesAtTheSinksRate_data()
    {
        QTest::addColumn<double>("ppm");
        QTest::newRow("sink 400 ppm fast") << 400.0;
        QTest::newRow("sink 300 ppm slow") << -300.0;
    }
    void settledLineAdvancesAtTheSinksRate()
    {
        QFETCH(double, ppm);
        constexpr qint64 kEveryNs = 20000000;
        constexpr qint64 kSampleEveryNs = 10000000;
        constexpr int kStarts = 40;
        std::mt19937 random(11);
        std::uniform_real_distribution<double> scatterMs(-0.3, 0.3);
        SinkProgress progress;
        progress.reset(kRate);
        qint64 at = kStartNs;
        double total = 0.0;
        double worst = 0.0;
        for (int start = 0; start < kStarts; ++start) {
            progress.clear(); // a flush: the line starts over, and settles over again
            at += qint64(3) * 1000000000;
            const auto take = [&] {
                const double errorMs = scatterMs(random);
                progress.add(std::int64_t(std::llround(truePlayed(at, ppm) - errorMs * kRate / 1000.0)), at);
                at += kEveryNs;
            };
            int taken = 0;
            for (; !progress.settled(); ++taken)
                take();
            QCOMPARE(taken, int(SinkProgress::kReadings));
            // The consumer's second, on the line as it stands at each of its samples.
            const qint64 from = at - kEveryNs;
            const std::int64_t base = progress.at(from);
            double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
            int samples = 0;
            for (qint64 t = from; t <= from + 1000000000; t += kSampleEveryNs) {
                while (at <= t)
                    take();
                QVERIFY(progress.settled());
                const double x = double(t - from) * 1e-9;
                const double y = double(progress.at(t) - base);
                sx += x;
                sy += y;
                sxx += x * x;
                sxy += x * y;
                ++samples;
            }
            const double slope = (samples * sxy - sx * sy) / (samples * sxx - sx * sx);
            const double error = (slope / kRate - 1.0) * 1e6 - ppm;
            total += error;
            worst = std::max(worst, std::abs(error));
        }
        const double mean = total / kStarts;
        QVERIFY2(std::abs(mean) <= 20.0, qPrintable(QStringLiteral("%1 ppm off on average").arg(mean)));
        QVERIFY2(worst <= 150.0, qPrintable(QStringLiteral("%1 ppm off at worst").arg(worst)));
    }

    // A sink that stopped playing starts a new line: the readings from before are gone.
    void clearForgetsTheOldLine()
    {
        SinkProgress progress;
        progress.reset(kRate);
        for (int reading = 0; reading < kSettleReadings; ++reading)
            progress.add(kFramesAtStart + reading * 480, kStartNs + reading * kReadingEveryNs);
        progress.clear();
        QVERIFY(progress.empty());
        const qint64 later = kStartNs + qint64(10) * 1000000000;
        progress.add(1000, later);
        QCOMPARE(progress.at(later), std::int64_t(1000));
        QCOMPARE(progress.at(later + kReadingEveryNs), std::int64_t(1480));
    }
};

} // namespace test_sink_progress

QTEST_GUILESS_MAIN(test_sink_progress::TestSinkProgress)
#include "test_sink_progress.moc"
