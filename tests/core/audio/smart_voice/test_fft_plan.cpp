/*
 * Compares FftPlan transforms with a directly summed DFT and with signals whose spectrum is known
 * in advance. A plan is sized with setSize, which prepares its twiddle table and work buffer, and
 * only then passed to a transform. The tests also pin down the length and values of the table and
 * the reuse of the buffer after a change to a smaller size.
 */
#include "core/audio/smart_voice/fft_plan.h"

#include "smart_voice_test_support.h"

#include <QTest>

#include <algorithm>

namespace test_fft_plan {

using namespace zolv::audio;
using pro_test::Complex;

namespace {

// The largest distance in a single bin, not a mean, so one bad bin is enough to fail. The actual
// vector must be at least as long as the expected one.
double worstError(const std::vector<Complex> &actual, const std::vector<Complex> &expected)
{
    double worst = 0.0;
    for (std::size_t k = 0; k < expected.size(); ++k)
        worst = std::max(worst, std::abs(actual[k] - expected[k]));
    return worst;
}

// No length is passed to the transform, so the input must hold as many values as the plan was
// sized for. The output is a separate buffer.
std::vector<Complex> forward(FftPlan &plan, const std::vector<Complex> &input)
{
    std::vector<Complex> output(input.size());
    fftForward(plan, input.data(), output.data());
    return output;
}

} // namespace

class TestFftPlan : public QObject {
    Q_OBJECT

private slots:
    void matchesDirectTransform_data();
    void matchesDirectTransform();
    void knownSignals();
    void twiddleTable();
    void smallerSizeReusesWork();
};

void TestFftPlan::matchesDirectTransform_data()
{
    QTest::addColumn<int>("size");
    // Only 4 and 16 are powers of four; the other sizes leave a factor of 2 that radix-4 steps
    // alone cannot cover.
    for (const int size : {2, 4, 8, 16, 32, 128, 512, 2048})
        QTest::addRow("N=%d", size) << size;
}

// Forward and inverse against a direct DFT; the error bound grows like log N of rounding steps.
void TestFftPlan::matchesDirectTransform()
{
    QFETCH(int, size);
    FftPlan plan;
    plan.setSize(static_cast<std::size_t>(size));
    const std::vector<Complex> input = pro_test::randomComplex(static_cast<std::size_t>(size), 7u + size);
    const std::vector<Complex> before = input;
    // The square root follows the typical size of a sum of N random terms. For N = 2048 the bound
    // is about 1.8e-12, for N = 2 about 8e-15.
    const double bound =
        16.0 * std::numeric_limits<double>::epsilon() * std::sqrt(double(size)) * std::log2(double(size) + 1.0);

    const std::vector<Complex> output = forward(plan, input);
    QVERIFY(input == before); // the input is only read
    const double forwardError = worstError(output, pro_test::directDft(input, -1.0));
    QVERIFY2(forwardError < bound, qPrintable(QString::number(forwardError)));

    std::vector<Complex> inverse(input.size());
    fftRadix4Inverse(plan, plan.size(), 1, input.data(), inverse.data(), plan.work.data());
    // The reference is the direct sum with the sign of the exponent turned, not the original
    // signal, so this is no round trip.
    const double inverseError = worstError(inverse, pro_test::directDft(input, 1.0));
    QVERIFY2(inverseError < bound, qPrintable(QString::number(inverseError)));
}

void TestFftPlan::knownSignals()
{
    constexpr std::size_t size = 64;
    FftPlan plan;
    plan.setSize(size);

    // N = 2 is one butterfly.
    FftPlan pair;
    pair.setSize(2);
    const std::vector<Complex> two = forward(pair, {{3.0, 1.0}, {1.0, -2.0}});
    // Sum and difference of the two inputs: 3 + 1 and 1 - 2, then 3 - 1 and 1 + 2. Complex values
    // are compared exactly.
    QCOMPARE(two[0], Complex(4.0, -1.0));
    QCOMPARE(two[1], Complex(2.0, 3.0));

    std::vector<Complex> impulse(size);
    impulse[0] = 1.0;
    for (const Complex &bin : forward(plan, impulse))
        QCOMPARE(bin, Complex(1.0, 0.0));

    const std::vector<Complex> constant(size, Complex(0.25, 0.0));
    const std::vector<Complex> flat = forward(plan, constant);
    // 64 times 0.25 is 16, so the forward transform does not divide by N.
    QCOMPARE(flat[0], Complex(16.0, 0.0));
    for (std::size_t k = 1; k < size; ++k)
        QVERIFY(std::abs(flat[k]) < 1e-14);

    std::vector<Complex> rotating(size);
    // One positive turn over 64 samples belongs in bin 1; with the opposite sign in the exponent
    // it would land in bin 63.
    for (std::size_t n = 0; n < size; ++n)
        rotating[n] = std::polar(1.0, 2.0 * std::numbers::pi * double(n) / double(size));
    const std::vector<Complex> line = forward(plan, rotating);
    QVERIFY(std::abs(line[1] - Complex(double(size), 0.0)) < 1e-12);
    for (std::size_t k = 0; k < size; ++k) {
        if (k != 1)
            QVERIFY(std::abs(line[k]) < 1e-12);
    }

    // A plan of size 1 copies.
    FftPlan single;
    single.setSize(1);
    QVERIFY(single.twiddles.empty());
    const std::vector<Complex> copied = forward(single, {{0.5, -0.5}});
    QCOMPARE(copied[0], Complex(0.5, -0.5));
}

void TestFftPlan::twiddleTable()
{
    FftPlan plan;
    plan.setSize(8);
    // The table holds three quarters of N entries, rounded down: 6 for 8, 1 for 2, 1536 for 2048.
    // Radix-4 steps need the powers k, 2k and 3k with k below N/4, which stay under that length.
    QCOMPARE(plan.twiddles.size(), std::size_t(6));
    QCOMPARE(plan.work.size(), std::size_t(8));
    plan.setSize(2);
    QCOMPARE(plan.twiddles.size(), std::size_t(1));
    plan.setSize(2048);
    QCOMPARE(plan.twiddles.size(), std::size_t(1536));
    for (std::size_t i : {std::size_t(0), std::size_t(1), std::size_t(512), std::size_t(1535)}) {
        // The comparison is exact, so the table must be computed with the same order of
        // operations. At i = 512 the cosine is a tiny rounding remainder and not 0.
        const double angle = double(i) * (-6.283185307179586) / 2048.0;
        QCOMPARE(plan.twiddles[i], Complex(std::cos(angle), std::sin(angle)));
    }
}

void TestFftPlan::smallerSizeReusesWork()
{
    FftPlan plan;
    plan.setSize(1024);
    const std::size_t capacity = plan.work.capacity();
    // Same capacity and same address after shrinking mean that no new memory was taken. The
    // transform that follows shows that the twiddles were rebuilt for 16 and the oversized buffer
    // does no harm.
    const Complex *storage = plan.work.data();
    plan.setSize(16);
    QCOMPARE(plan.work.capacity(), capacity);
    QCOMPARE(plan.work.data(), storage);
    const std::vector<Complex> input = pro_test::randomComplex(16, 3);
    QVERIFY(worstError(forward(plan, input), pro_test::directDft(input, -1.0)) < 1e-14);
}

} // namespace test_fft_plan

QTEST_APPLESS_MAIN(test_fft_plan::TestFftPlan)
#include "test_fft_plan.moc"
