// The end-to-end tests' lag search against the plain definition: one lag at a time, the normalised
// cross-correlation summed in frame order, the first of the best. Scores must agree to the bit and
// the searches must pick the same lag, over odd range lengths, both strides and a planted delay.

#include "lag_search.h"

#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <cstring>

namespace test_lag_search {

using namespace zolv::engine::testing;

namespace {

double plainCorrelation(const std::vector<float> &reference, const std::vector<float> &output, std::size_t lag,
                        std::size_t begin, std::size_t end)
{
    double cross = 0.0, energyReference = 0.0, energyOutput = 0.0;
    for (std::size_t n = begin; n < end; ++n) {
        const double a = reference[n - lag], b = output[n];
        cross += a * b;
        energyReference += a * a;
        energyOutput += b * b;
    }
    return cross / std::sqrt(energyReference * energyOutput + 1e-30);
}

std::size_t plainBest(const std::vector<float> &reference, const std::vector<float> &output, std::size_t lowest,
                      std::size_t highest, std::size_t stride, std::size_t begin, std::size_t end)
{
    std::size_t best = lowest;
    double bestScore = -2.0;
    for (std::size_t lag = lowest; lag <= highest; lag += stride) {
        const double score = plainCorrelation(reference, output, lag, begin, end);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Noise, and the output: the noise `delay` frames later, quieter, under fresh noise.
struct Tracks {
    std::vector<float> reference;
    std::vector<float> output;
};

Tracks delayedNoise(quint32 seed, std::size_t frames, std::size_t delay, double mix)
{
    QRandomGenerator random(seed);
    Tracks tracks{std::vector<float>(frames), std::vector<float>(frames)};
    for (float &sample : tracks.reference)
        sample = float(random.generateDouble() * 2.0 - 1.0);
    for (std::size_t n = 0; n < frames; ++n) {
        const double delayed = n >= delay ? tracks.reference[n - delay] : 0.0;
        tracks.output[n] = float(mix * delayed + (1.0 - mix) * (random.generateDouble() * 2.0 - 1.0));
    }
    return tracks;
}

} // namespace

class TestLagSearch : public QObject
{
    Q_OBJECT

private slots:
    void agreesWithThePlainSearch_data();
    void agreesWithThePlainSearch();
};

void TestLagSearch::agreesWithThePlainSearch_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("delay");
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("highest");
    QTest::addColumn<double>("mix");
    // Ranges of 1, 2, 3, 4, 5 and many lags (whole and ragged groups), the delay at either end of
    // a range, inside it and outside it, and a match buried in noise (many near ties).
    QTest::newRow("one lag") << 1u << 40 << 40 << 40 << 0.7;
    QTest::newRow("two lags") << 2u << 41 << 40 << 41 << 0.7;
    QTest::newRow("three lags, delay first") << 3u << 40 << 40 << 42 << 0.7;
    QTest::newRow("four lags") << 4u << 43 << 40 << 43 << 0.7;
    QTest::newRow("five lags, delay last") << 5u << 44 << 40 << 44 << 0.7;
    QTest::newRow("wide range") << 6u << 777 << 0 << 1201 << 0.7;
    QTest::newRow("delay outside the range") << 7u << 900 << 100 << 163 << 0.7;
    QTest::newRow("buried in noise") << 8u << 333 << 250 << 450 << 0.05;
}

void TestLagSearch::agreesWithThePlainSearch()
{
    QFETCH(quint32, seed);
    QFETCH(int, delay);
    QFETCH(int, lowest);
    QFETCH(int, highest);
    QFETCH(double, mix);
    const Tracks tracks = delayedNoise(seed, 12000, std::size_t(delay), mix);
    const std::size_t begin = 2000, end = 2000 + 4801; // an odd stretch, not a whole number of groups

    for (std::size_t lag : {std::size_t(lowest), std::size_t(highest), std::size_t(delay)}) {
        const double expected = plainCorrelation(tracks.reference, tracks.output, lag, begin, end);
        const double found = correlationAt(tracks.reference, tracks.output, lag, begin, end);
        QVERIFY2(sameBits(found, expected), qPrintable(QStringLiteral("lag %1: %2, plainly %3").arg(lag).arg(found).arg(expected)));
    }
    const std::size_t best = bestLag(tracks.reference, tracks.output, std::size_t(lowest), std::size_t(highest), begin, end);
    QCOMPARE(best, plainBest(tracks.reference, tracks.output, std::size_t(lowest), std::size_t(highest), 1, begin, end));
    if (delay >= lowest && delay <= highest && mix > 0.5)
        QCOMPARE(best, std::size_t(delay));

    // The coarse search: every eighth lag up to the largest, then the frames around the best.
    const auto maxLag = std::size_t(highest);
    const std::size_t coarse = plainBest(tracks.reference, tracks.output, 0, maxLag, 8, begin, end);
    const std::size_t expected = plainBest(tracks.reference, tracks.output, coarse > 8 ? coarse - 8 : 0,
                                           std::min(maxLag, coarse + 8), 1, begin, end);
    QCOMPARE(searchLag(tracks.reference, tracks.output, maxLag, begin, end), expected);
}

} // namespace test_lag_search

QTEST_GUILESS_MAIN(test_lag_search::TestLagSearch)
#include "test_lag_search.moc"
