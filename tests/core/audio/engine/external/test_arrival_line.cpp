// The rate of a captured stream from when its packets were captured: stamps late at times (in runs,
// scattered, growing while a start settles), never early; the verdict against the skew the stream
// was made with.
#include "core/audio/engine/external/arrival_line.h"

#include <QTest>

#include <cmath>
#include <random>

namespace test_arrival_line {

using zolv::engine::ArrivalLine;

namespace {

constexpr double kRate = 48000.0;

enum class Lateness { OnTime, Scattered, HeldUpInRuns, StartThatLags };

// Packets of 480 frames at the stream's own rate (`skew` off the nominal one), each stamped when
// its last frame was captured plus a lateness of the given kind; a consumer waking every 5 ms notes
// the newest stamp and asks for the verdict, as the engine's blocks do.
struct StampedStream {
    double skew = 0.0;
    Lateness lateness = Lateness::OnTime;
    unsigned seed = 1;
    // From then on the count starts again, `restartSkew` off (a new stream on the same ring).
    double restartAt = -1.0;
    double restartSkew = 0.0;

    struct Verdict {
        bool seeded = false;
        double skew = 0.0;
        double atSeconds = -1.0; // when the estimate ended (-1: still collecting)

        // What the line says at `now`, as a consumer's block asks it.
        void ask(ArrivalLine &line, double now)
        {
            double measured = 0.0;
            if (line.takeSkew(measured)) {
                seeded = true;
                skew = measured;
            }
            if (!line.collecting() && atSeconds < 0.0)
                atSeconds = now;
        }
    };

    Verdict run(ArrivalLine &line, double seconds, double origin = 5000.0) const
    {
        std::minstd_rand random(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        double runEnds = 0.0;
        double runLateness = 0.0;
        const auto lateBy = [&](double at) {
            switch (lateness) {
            case Lateness::OnTime:
                return 0.0;
            case Lateness::Scattered:
                return 0.0005 * unit(random);
            case Lateness::HeldUpInRuns: {
                // Runs of 50-250 ms, their packets up to a random 0-3 ms late, most by a little.
                if (at >= runEnds) {
                    runEnds = at + 0.05 + 0.2 * unit(random);
                    runLateness = 0.003 * unit(random);
                }
                const double u = unit(random);
                return runLateness * u * u;
            }
            case Lateness::StartThatLags:
                // On time for 0.2 s, then later and later (3 ms by 1 s), caught up by 1.3 s.
                return (at < 0.2 ? 0.0 : at < 1.0 ? 0.003 * (at - 0.2) / 0.8 : at < 1.3 ? 0.003 * (1.3 - at) / 0.3 : 0.0)
                    + 0.0001 * unit(random);
            }
            return 0.0;
        };
        double streamStart = 0.0;
        double deviceRate = kRate * (1.0 + skew);
        double position = 0.0;
        double nextStamp = 0.0;
        double nextFrames = 0.0;
        bool restarted = false;
        const auto nextPacket = [&] {
            position += 480.0;
            nextFrames = position;
            const double captured = streamStart + position / deviceRate;
            nextStamp = captured + lateBy(captured);
        };
        nextPacket();
        Verdict verdict;
        for (int step = 1; step * 0.005 <= seconds + 1e-9; ++step) {
            const double now = step * 0.005;
            if (!restarted && restartAt >= 0.0 && now >= restartAt) {
                restarted = true;
                streamStart = now;
                deviceRate = kRate * (1.0 + restartSkew);
                position = 0.0;
                nextPacket();
            }
            double stampSeconds = -1.0;
            double stampFrames = 0.0;
            while (nextStamp <= now) {
                stampSeconds = nextStamp;
                stampFrames = nextFrames;
                nextPacket();
            }
            if (stampSeconds >= 0.0)
                line.note(origin + stampSeconds, stampFrames, kRate);
            verdict.ask(line, now);
        }
        return verdict;
    }
};

} // namespace

class TestArrivalLine : public QObject
{
    Q_OBJECT

private slots:
    // Whatever the lateness, the stamps that came on time tell the skew within 20 ppm once the
    // span is over (by 1.6 s); a stream on the engine's clock gives no skew, with a verdict.
    void theEarliestStampsTellTheSkew_data()
    {
        QTest::addColumn<double>("ppm");
        QTest::addColumn<int>("lateness");
        const struct {
            const char *name;
            Lateness lateness;
        } kinds[] = {{"on time", Lateness::OnTime},
                     {"scattered", Lateness::Scattered},
                     {"held up in runs", Lateness::HeldUpInRuns},
                     {"a start that lags", Lateness::StartThatLags}};
        for (const auto &kind : kinds)
            for (const double ppm : {270.0, -400.0, 40.0, 0.0})
                QTest::addRow("%s, %+.0f ppm", kind.name, ppm) << ppm << int(kind.lateness);
    }
    void theEarliestStampsTellTheSkew()
    {
        QFETCH(double, ppm);
        QFETCH(int, lateness);
        for (unsigned seed = 1; seed <= 8; ++seed) {
            ArrivalLine line;
            const StampedStream stream{ppm * 1e-6, Lateness(lateness), seed};
            const StampedStream::Verdict verdict = stream.run(line, 3.0);
            QVERIFY2(verdict.atSeconds > 0.0 && verdict.atSeconds <= 1.75, qPrintable(QString::number(verdict.atSeconds)));
            QVERIFY(line.concluded());
            const double measuredPpm = verdict.seeded ? verdict.skew * 1e6 : 0.0;
            QVERIFY2(std::abs(measuredPpm - ppm) <= 20.0,
                     qPrintable(QStringLiteral("seed %1: %2 ppm for %3").arg(seed).arg(measuredPpm).arg(ppm)));
        }
    }

    // A span whose envelope runs faster than any clock (a stream still settling) is judged again
    // on the next span; a stream that never comes within the bound gives up without a verdict.
    void anImplausibleSpanIsJudgedAgain()
    {
        ArrivalLine settling;
        // 1,600 ppm fast for its first second and a half, then 300 ppm fast.
        struct TwoClocks {
            static StampedStream::Verdict run(ArrivalLine &line)
            {
                StampedStream::Verdict verdict;
                double frames = 0.0;
                for (int step = 1; step * 0.005 <= 6.0; ++step) {
                    const double now = step * 0.005;
                    const double rate = now < 1.5 ? kRate * (1.0 + 1600e-6) : kRate * (1.0 + 300e-6);
                    frames += rate * 0.005;
                    line.note(1000.0 + now, std::floor(frames), kRate);
                    verdict.ask(line, now);
                }
                return verdict;
            }
        };
        const StampedStream::Verdict verdict = TwoClocks::run(settling);
        QVERIFY(verdict.seeded);
        QVERIFY2(std::abs(verdict.skew * 1e6 - 300.0) <= 20.0, qPrintable(QString::number(verdict.skew * 1e6)));
        QVERIFY2(verdict.atSeconds > 3.0 && verdict.atSeconds < 3.3, qPrintable(QString::number(verdict.atSeconds)));

        ArrivalLine runaway;
        const StampedStream::Verdict none = StampedStream{3000e-6}.run(runaway, 12.0);
        QVERIFY(!none.seeded);
        QVERIFY(!runaway.collecting());
        QVERIFY(!runaway.concluded());
        QVERIFY2(none.atSeconds >= ArrivalLine::kGiveUpSeconds && none.atSeconds < ArrivalLine::kGiveUpSeconds + 0.1,
                 qPrintable(QString::number(none.atSeconds)));
    }

    // A count that steps back is a new stream: its estimate starts over, at its own clock.
    void aNewStreamStartsTheEstimateAgain()
    {
        ArrivalLine line;
        StampedStream stream{-300e-6, Lateness::HeldUpInRuns, 3};
        stream.restartAt = 1.0;
        stream.restartSkew = 250e-6;
        const StampedStream::Verdict verdict = stream.run(line, 4.0);
        QVERIFY(verdict.seeded);
        QVERIFY2(std::abs(verdict.skew * 1e6 - 250.0) <= 20.0, qPrintable(QString::number(verdict.skew * 1e6)));
        QVERIFY2(verdict.atSeconds > 2.5 && verdict.atSeconds <= 2.65, qPrintable(QString::number(verdict.atSeconds)));
    }
};

} // namespace test_arrival_line

QTEST_GUILESS_MAIN(test_arrival_line::TestArrivalLine)
#include "test_arrival_line.moc"
