// The sink's rate over a stream's life against the clock the readings were drawn from: readings
// that scatter by their arrival, and a draw interrupted every second or two (a flush drops what
// the server held, a cork holds the position while the clock goes on).

#include "platform/host/pulse/streams/sink_rate.h"

#include <QTest>

#include <cmath>
#include <random>

namespace test_sink_rate {

using namespace zolv::platform::host;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr qint64 kStartNs = qint64(86400) * 1000000000; // a day of uptime on the client's clock
constexpr qint64 kReadingEveryNs = 20000000;            // a reading each 20 ms, as the stream asks

} // namespace

class TestSinkRate : public QObject
{
    Q_OBJECT

private slots:
    // Through runs of 2 s between interruptions, the rate comes within 20 ppm of the sink's by 6 s
    // and stays there; a line through all readings as one would be bent by every interruption (a
    // flush jumps the position, a cork stops it for 200 ms: thousands of ppm).
    void learnsTheSinkThroughInterruptions_data()
    {
        QTest::addColumn<double>("ppm");
        QTest::addColumn<int>("interruption"); // 0 none, 1 flushes, 2 corks
        QTest::newRow("sink 400 ppm fast, flushed") << 400.0 << 1;
        QTest::newRow("sink 300 ppm slow, flushed") << -300.0 << 1;
        QTest::newRow("sink 400 ppm fast, corked") << 400.0 << 2;
        QTest::newRow("one clock, flushed") << 0.0 << 1;
        QTest::newRow("sink 400 ppm fast, uninterrupted") << 400.0 << 0;
    }
    void learnsTheSinkThroughInterruptions()
    {
        QFETCH(double, ppm);
        QFETCH(int, interruption);
        std::mt19937 random(11);
        std::uniform_real_distribution<double> scatterMs(-0.25, 0.25);
        SinkRate rate;
        rate.reset(kRate);
        qint64 now = kStartNs;
        double position = 777777.0; // frames the sink has played of the stream
        bool publishedEarly = false;
        double worst = 0.0;
        for (int reading = 0; reading < 500; ++reading) { // 10 s
            const double seconds = double(now - kStartNs) * 1e-9;
            if (interruption != 0 && reading % 100 == 99) {
                rate.interrupt();
                if (interruption == 1) {
                    position += 2000.0; // the flush took what the server held out of the count
                } else {
                    now += 200000000; // corked for 200 ms: the position stood still
                }
            }
            // A reading's time is when the server took it, known to a quarter of a millisecond
            // either way (the answer's age and when the sink thread ran).
            const qint64 stamp = now + qint64(scatterMs(random) * 1e6);
            rate.add(std::int64_t(std::llround(position)), stamp);
            if (seconds < SinkRate::kLeastSpanSeconds - 0.1 && rate.framesPerSecond() != 0.0)
                publishedEarly = true;
            if (seconds >= 6.0) {
                QVERIFY2(rate.framesPerSecond() > 0.0, qPrintable(QString::number(seconds)));
                worst = std::max(worst, std::fabs((rate.framesPerSecond() / kRate - 1.0) * 1e6 - ppm));
            }
            now += kReadingEveryNs;
            position += double(kReadingEveryNs) * 1e-9 * kRate * (1.0 + ppm * 1e-6);
        }
        QVERIFY(!publishedEarly);
        QVERIFY2(worst < 20.0, qPrintable(QStringLiteral("%1 ppm off the sink").arg(worst)));
        QVERIFY(rate.errorPpm() > 0.0 && rate.errorPpm() < SinkRate::kConfidentErrorPpm);
    }

    // A new stream forgets what the last one learnt; readings that say nothing like a sink's clock
    // (a position running at twice the rate) publish nothing.
    void aNewStreamStartsAgain()
    {
        SinkRate rate;
        rate.reset(kRate);
        for (int reading = 0; reading < 200; ++reading)
            rate.add(std::int64_t(reading) * 960, kStartNs + qint64(reading) * kReadingEveryNs);
        QVERIFY(std::fabs(rate.framesPerSecond() - double(kRate)) < 1.0);
        rate.reset(kRate);
        QCOMPARE(rate.framesPerSecond(), 0.0);
        for (int reading = 0; reading < 200; ++reading)
            rate.add(std::int64_t(reading) * 1920, kStartNs + qint64(reading) * kReadingEveryNs);
        QCOMPARE(rate.framesPerSecond(), 0.0);
    }
};

} // namespace test_sink_rate

QTEST_GUILESS_MAIN(test_sink_rate::TestSinkRate)
#include "test_sink_rate.moc"
