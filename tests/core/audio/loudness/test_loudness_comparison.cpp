/*
 * Feeds pairs of interleaved stereo signals through a LoudnessComparison and checks its states,
 * gains, matched outputs and failure codes. A helper cuts both signals into blocks, passes each
 * pair to process() and collects whatever matched output is available after it. The comparison
 * begins in Aligning and ends in Matched or Failed, depending on the signals; a failure holds
 * until reset() returns it to Aligning. Signals last several seconds because the match is reached
 * only after part of the input has been measured.
 */
#include "core/audio/loudness/loudness_comparison.h"

#include "fixtures/allocation_counter.h"
#include "loudness_signals.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

namespace test_loudness_comparison {

using namespace zolv::audio;
using zolv::testing::appendSine;

namespace {

constexpr int kRate = 48000;
// Serves as both the creation capacity and the step in run(), so a full block is the largest one
// process() accepts; the failure test exceeds it by a single frame.
constexpr std::size_t kBlock = 1024;

std::unique_ptr<LoudnessComparison> makeComparison(std::uint32_t latencyA = 0, std::uint32_t latencyB = 0)
{
    // Starts at -1 so that 0 can only come from create() reporting success; any other value turns
    // into a null pointer.
    int error = -1;
    auto comparison = LoudnessComparison::create(kRate, kBlock, latencyA, latencyB, &error);
    return error == 0 ? std::move(comparison) : nullptr;
}

// Runs both signals through in blocks; stops at the first refused block. Returns blocks taken.
int run(LoudnessComparison &comparison, const std::vector<float> &a, const std::vector<float> &b,
        std::vector<float> *matchedA = nullptr, std::vector<float> *matchedB = nullptr)
{
    // Sizes count floats, two per frame, so half the shorter vector is the number of frames both
    // signals can supply.
    const std::size_t frames = std::min(a.size(), b.size()) / 2;
    int blocks = 0;
    for (std::size_t done = 0; done < frames; done += kBlock, ++blocks) {
        // The last block may be short: 7 s is 336000 frames, which gives 328 full blocks and one
        // of 128 frames.
        const std::size_t size = std::min(kBlock, frames - done);
        if (!comparison.process(a.data() + 2 * done, b.data() + 2 * done, size))
            return blocks;
        // The pointers are null until the comparison has matched, so the collected vectors begin
        // at the first matched block and are shorter than the input.
        const float *outA = comparison.matchedOutput(0);
        const float *outB = comparison.matchedOutput(1);
        if (matchedA && outA)
            matchedA->insert(matchedA->end(), outA, outA + 2 * size);
        if (matchedB && outB)
            matchedB->insert(matchedB->end(), outB, outB + 2 * size);
    }
    return blocks;
}

// Each signal starts at phase zero, so two of them differ only in level and their matched outputs
// can be compared sample by sample.
std::vector<float> sine(double seconds, double dbfs)
{
    std::vector<float> out;
    appendSine(out, seconds, dbfs, 997.0, kRate);
    return out;
}

} // namespace

// Each test builds its own comparison, so no state passes from one to another and their order does
// not matter.
class LoudnessComparisonTest : public QObject {
    Q_OBJECT

private slots:
    void creationChecks_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("capacity");
        QTest::addColumn<quint32>("latencyA");
        QTest::addColumn<quint32>("latencyB");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("delayedPath");
        // The expected delayed path is the one with the smaller latency: 1 when A is slower, 0
        // when B is slower, and -1 when neither needs a delay or creation fails. The rows also sit
        // on the accepted limits (1 and 65536 frames, latency 192000) and one step beyond the
        // upper ones.
        QTest::newRow("equal latencies") << 48000 << 1024 << 64u << 64u << 0 << -1;
        QTest::newRow("A slower") << 44100 << 1 << 192000u << 0u << 0 << 1;
        QTest::newRow("B slower") << 96000 << 65536 << 0u << 10u << 0 << 0;
        QTest::newRow("22.05 kHz") << 22050 << 1024 << 0u << 0u << 1 << -1;
        QTest::newRow("capacity 65537") << 48000 << 65537 << 0u << 0u << 2 << -1;
        QTest::newRow("latency 192001") << 48000 << 1024 << 0u << 192001u << 3 << -1;
    }

    void creationChecks()
    {
        QFETCH(int, rate);
        QFETCH(int, capacity);
        QFETCH(quint32, latencyA);
        QFETCH(quint32, latencyB);
        QFETCH(int, error);
        QFETCH(int, delayedPath);
        int reported = -1;
        const auto comparison = LoudnessComparison::create(rate, capacity, latencyA, latencyB, &reported);
        QCOMPARE(reported, error);
        QCOMPARE(comparison != nullptr, error == 0);
        if (comparison) {
            QCOMPARE(comparison->state(), LoudnessComparison::Aligning);
            QCOMPARE(comparison->delayedPath(), delayedPath);
            LoudnessComparisonSnapshot snapshot;
            comparison->snapshot(snapshot);
            QVERIFY(std::isnan(snapshot.matchedDifference));
            QVERIFY(!snapshot.matched);
        }
    }

    // Two paths 6 LU apart: the louder one is turned down by 6 dB, the match is verified and the
    // matched outputs then play at equal loudness.
    void matchesTwoPathsSixLuApart()
    {
        auto comparison = makeComparison();
        const auto a = sine(8.0, -20.0);
        const auto b = sine(8.0, -26.0);
        std::vector<float> outA, outB;
        // 8 s is 384000 frames, exactly 375 blocks of 1024; a smaller count would mean a block was
        // refused on the way.
        QCOMPARE(run(*comparison, a, b, &outA, &outB), static_cast<int>((a.size() / 2 + kBlock - 1) / kBlock));
        QCOMPARE(comparison->state(), LoudnessComparison::Matched);
        // The louder path gets 10^(-6/20), about 0.501, while the quieter one stays at 1, so
        // matching only ever lowers a level here.
        QVERIFY(std::fabs(comparison->gain(0) - std::pow(10.0, -6.0 / 20.0)) < 1e-4);
        QCOMPARE(comparison->gain(1), 1.0);
        // The applied gain has arrived at its target, so no gain change is still under way.
        QCOMPARE(comparison->gain(0), comparison->targetGain(0));

        LoudnessComparisonSnapshot snapshot;
        comparison->snapshot(snapshot);
        QVERIFY(snapshot.matched);
        QVERIFY(std::fabs(snapshot.offsetADb + 6.0) < 0.01);
        QCOMPARE(snapshot.offsetBDb, 0.0);
        QVERIFY(std::fabs(snapshot.matchedDifference) <= 0.2);
        QVERIFY(std::fabs(snapshot.matchedA.integrated - snapshot.matchedB.integrated) < 0.01);
        QCOMPARE(snapshot.failureCode, 0);

        // Output exists only once matched, and then it is the input at the matched gain.
        QVERIFY(!outA.empty());
        QCOMPARE(outA.size(), outB.size());
        // The odd stride lands on left and right samples in turn, so both channels are sampled.
        for (std::size_t i = 0; i < outA.size(); i += 97)
            QVERIFY(std::fabs(outA[i] - outB[i]) < 1e-4);
    }

    // The delayed path reaches the meters and outputs |latency A - latency B| frames later.
    void unequalLatenciesAreAligned()
    {
        constexpr std::uint32_t lag = 300;
        auto comparison = makeComparison(lag, 0);
        // The segment is as long as the signal, which keeps the noise at one level throughout.
        // Noise, unlike a sine, does not repeat after a period, so a wrong delay cannot pass as a
        // right one.
        std::vector<float> x = zolv::testing::varyingNoise(kRate * 8, kRate * 8, 4);
        for (float &v : x)
            v *= 0.3f;
        std::vector<float> a(x.size(), 0.0f), b(x.size());
        std::copy(x.begin(), x.end() - 2 * lag, a.begin() + 2 * lag); // path A is 300 frames late
        for (std::size_t i = 0; i < x.size(); ++i)
            b[i] = 0.5f * x[i];
        std::vector<float> outA, outB;
        run(*comparison, a, b, &outA, &outB);
        QCOMPARE(comparison->state(), LoudnessComparison::Matched);
        QVERIFY(!outA.empty());
        double worst = 0.0;
        for (std::size_t i = 0; i < outA.size(); ++i)
            worst = std::max(worst, static_cast<double>(std::fabs(outA[i] - outB[i])));
        // B peaks near 0.3 * 0.3 * 0.5 = 0.045, so outputs even one frame apart would differ by
        // far more than this bound.
        QVERIFY2(worst < 2e-3, qPrintable(QString::number(worst)));
    }

    // A whole comparison, a failure and resets run without touching the heap.
    void realTimeCallsDoNotAllocate()
    {
        // Unequal latencies put the delay on path A to work inside the counted calls.
        auto comparison = makeComparison(0, 480);
        const auto a = sine(7.0, -18.0);
        const auto b = sine(7.0, -21.0);
        std::vector<float> bad(2 * kBlock, 0.0f);
        bad[3] = std::numeric_limits<float>::quiet_NaN();
        LoudnessComparisonSnapshot snapshot;
        LoudnessComparison::State reached = LoudnessComparison::Aligning;
        // Signals and snapshot are built beforehand and run() gets no output vectors, since
        // growing those would be counted too. The state is stored at once because the reset at the
        // end discards it.
        const auto [allocations, frees] = zolv::testing::countHeapCalls([&] {
            run(*comparison, a, b);
            reached = comparison->state();
            comparison->snapshot(snapshot);
            comparison->process(bad.data(), bad.data(), kBlock);
            comparison->reset();
        });
        QCOMPARE(allocations, std::size_t{0});
        QCOMPARE(frees, std::size_t{0});
        QCOMPARE(reached, LoudnessComparison::Matched);
    }

    void failures_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::addColumn<int>("code");
        QTest::newRow("non-finite sample") << 0 << 1;
        QTest::newRow("more frames than the capacity") << 1 << 1;
        QTest::newRow("missing buffer") << 2 << 1;
        QTest::newRow("full-scale sample") << 3 << 2;
        QTest::newRow("silence") << 4 << 3;
        QTest::newRow("level change after measuring") << 5 << 4;
    }

    // Every failure latches with its code and clears the measurement.
    void failures()
    {
        QFETCH(int, scenario);
        QFETCH(int, code);
        auto comparison = makeComparison();
        std::vector<float> a = sine(8.0, -20.0), b = sine(8.0, -26.0);
        switch (scenario) {
        // A single bad sample in one path is enough: this one is the right channel of frame 5000,
        // in the fifth block.
        case 0: b[2 * 5000 + 1] = std::numeric_limits<float>::quiet_NaN(); break;
        case 3: a[2 * 7000] = -1.0f; break;
        case 4: std::fill(a.begin(), a.end(), 0.0f); std::fill(b.begin(), b.end(), 0.0f); break;
        // The second part continues the sine's phase, so only the level steps, from 6 dB below A
        // to 3 dB below it after 3.2 s.
        case 5: b = sine(3.2, -26.0); appendSine(b, 4.8, -23.0, 997.0, kRate); break;
        default: break;
        }
        if (scenario == 1) {
            std::vector<float> big(2 * (kBlock + 1), 0.1f);
            QVERIFY(!comparison->process(big.data(), big.data(), kBlock + 1));
        } else if (scenario == 2) {
            // Null buffers are accepted with zero frames, so the refusal that follows is due to 16
            // frames lacking their B input.
            QVERIFY(comparison->process(nullptr, nullptr, 0));
            QVERIFY(!comparison->process(a.data(), nullptr, 16));
        } else {
            run(*comparison, a, b);
        }
        QCOMPARE(comparison->state(), LoudnessComparison::Failed);
        QCOMPARE(static_cast<int>(comparison->failure()), code);
        LoudnessComparisonSnapshot snapshot;
        comparison->snapshot(snapshot);
        QCOMPARE(snapshot.state, 5);
        QCOMPARE(snapshot.failureCode, code);
        QCOMPARE(snapshot.rawAFrames, std::uint64_t{0});
        QVERIFY(std::isnan(snapshot.matchedDifference));
        QCOMPARE(comparison->gain(0), 1.0);
        QVERIFY(!comparison->matchedOutput(0));
        // Latched until reset.
        const auto quiet = sine(0.1, -30.0);
        // The same block is refused here and accepted after reset(), which shows that the latch,
        // not the signal, caused the refusal.
        QVERIFY(!comparison->process(quiet.data(), quiet.data(), 1024));
        comparison->reset();
        QCOMPARE(comparison->state(), LoudnessComparison::Aligning);
        QVERIFY(comparison->process(quiet.data(), quiet.data(), 1024));
    }
};

} // namespace test_loudness_comparison

QTEST_APPLESS_MAIN(test_loudness_comparison::LoudnessComparisonTest)
#include "test_loudness_comparison.moc"
