// The guards on values and samples crossing into and out of a module.

#include "lib/dsp-modules/lsp_constants.h"
#include "lib/dsp-modules/signal_guards.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

namespace test_lsp_signal_guards {

using namespace zolv::lsp;

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Both limits together; the rows that pass just one of the flags check that each limit works
// without the other.
constexpr std::uint32_t kBounds = kFlagUpperBound | kFlagLowerBound;
} // namespace

class TestLspSignalGuards : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot named with the _data suffix first, then runs the slot it belongs to
    // once for each row, so the two names must stay paired.
    void valuesAreLimited_data();
    void valuesAreLimited();
    void inputSamplesAreLimited_data();
    void inputSamplesAreLimited();
    void finiteOutputIsInterleaved();
    void nonFiniteOutputSilencesTheBlock_data();
    void nonFiniteOutputSilencesTheBlock();
};

void TestLspSignalGuards::valuesAreLimited_data()
{
    // The column names and types must match the QFETCH lines in the test, which is why the flag
    // constants are cast to uint in the rows.
    QTest::addColumn<uint>("flags");
    QTest::addColumn<float>("minimum");
    QTest::addColumn<float>("maximum");
    QTest::addColumn<float>("value");
    QTest::addColumn<float>("limited");

    QTest::newRow("no bound flags") << 0u << 0.0f << 1.0f << 7.0f << 7.0f;
    QTest::newRow("below both bounds") << uint(kBounds) << 0.0f << 1.0f << -2.0f << 0.0f;
    QTest::newRow("above both bounds") << uint(kBounds) << 0.0f << 1.0f << 5.0f << 1.0f;
    // The minimum is ignored without its flag, so -2 stays although it lies below 0.
    QTest::newRow("upper bound only") << uint(kFlagUpperBound) << 0.0f << 1.0f << -2.0f << -2.0f;
    QTest::newRow("lower bound only") << uint(kFlagLowerBound) << 0.0f << 1.0f << 5.0f << 5.0f;
    // With both bounds a cyclic value wraps by the width of the range instead of stopping at its
    // end: 370 - 360 = 10, and in the next row -10 + 360 = 350.
    QTest::newRow("cyclic above") << uint(kBounds | kFlagCyclic) << 0.0f << 360.0f << 370.0f << 10.0f;
    QTest::newRow("cyclic below") << uint(kBounds | kFlagCyclic) << 0.0f << 360.0f << -10.0f << 350.0f;
    // The cyclic flag alone changes nothing: 370 comes back as it went in.
    QTest::newRow("cyclic without bounds") << uint(kFlagCyclic) << 0.0f << 360.0f << 370.0f << 370.0f;
}

void TestLspSignalGuards::valuesAreLimited()
{
    QFETCH(uint, flags);
    QFETCH(float, minimum);
    QFETCH(float, maximum);
    QFETCH(float, value);
    QFETCH(float, limited);
    QCOMPARE(limitValue(flags, minimum, maximum, value), limited);
}

void TestLspSignalGuards::inputSamplesAreLimited_data()
{
    QTest::addColumn<float>("sample");
    QTest::addColumn<float>("limited");

    // NaN has no order, so its result has to be pinned down: it becomes the negative limit, not
    // zero.
    QTest::newRow("NaN") << kNaN << -kInputSampleLimit;
    QTest::newRow("+inf") << kInfinity << kInputSampleLimit;
    QTest::newRow("-inf") << -kInfinity << -kInputSampleLimit;
    QTest::newRow("too large") << 3.0e6f << kInputSampleLimit;
    QTest::newRow("too small") << -3.0e6f << -kInputSampleLimit;
    QTest::newRow("in range") << 0.5f << 0.5f;
}

void TestLspSignalGuards::inputSamplesAreLimited()
{
    QFETCH(float, sample);
    QFETCH(float, limited);
    QCOMPARE(limitInputSample(sample), limited);
}

void TestLspSignalGuards::finiteOutputIsInterleaved()
{
    const float denormal = std::numeric_limits<float>::denorm_min();
    const std::vector<float> left = {0.5f, -denormal, 3.0f};
    const std::vector<float> right = {-0.25f, denormal, 1.0e6f};
    // The filler 9 is in no expected result, so a sample left unwritten shows up.
    std::vector<float> output(6, 9.0f);
    QVERIFY(writeInterleavedOutput(left.data(), right.data(), output.data(), 3));
    // Denormals become zero, while 1.0e6 passes unchanged. This comparison takes -0 and +0 as
    // equal, hence the separate sign checks on the second frame.
    QCOMPARE(output, (std::vector<float>{0.5f, -0.25f, 0.0f, 0.0f, 3.0f, 1.0e6f}));
    QVERIFY(std::signbit(output[2]));  // sign kept
    QVERIFY(!std::signbit(output[3]));
}

void TestLspSignalGuards::nonFiniteOutputSilencesTheBlock_data()
{
    QTest::addColumn<float>("bad");
    QTest::addColumn<bool>("onLeft");

    QTest::newRow("NaN on the left") << kNaN << true;
    QTest::newRow("+inf on the right") << kInfinity << false;
    QTest::newRow("-inf on the left") << -kInfinity << true;
}

void TestLspSignalGuards::nonFiniteOutputSilencesTheBlock()
{
    QFETCH(float, bad);
    QFETCH(bool, onLeft);
    std::vector<float> left = {0.5f, 0.5f, 0.5f, 0.5f};
    std::vector<float> right = {0.25f, 0.25f, 0.25f, 0.25f};
    (onLeft ? left : right)[3] = bad;
    // The bad sample sits in the last of four frames, so three good frames come before it; they
    // too must end up as zeros, overwriting the filler.
    std::vector<float> output(8, 9.0f);
    QVERIFY(!writeInterleavedOutput(left.data(), right.data(), output.data(), 4));
    QCOMPARE(output, std::vector<float>(8, 0.0f));
}

} // namespace test_lsp_signal_guards

QTEST_APPLESS_MAIN(test_lsp_signal_guards::TestLspSignalGuards)
#include "test_lsp_signal_guards.moc"
