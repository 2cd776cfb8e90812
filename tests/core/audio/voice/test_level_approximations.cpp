// The dynamics stages' inline level conversions against the library's, computed in double.
#include "core/audio/voice/level_approximations.h"

#include <QTest>

#include <cmath>
#include <functional>

namespace test_level_approximations {

using namespace zolv::audio;

namespace {

// The worst of error(value(k), its approximation) for k = 0 … steps - 1, four different values in
// the lanes at a time.
double worstOver(int steps, const std::function<float(int)>& value,
                 const std::function<LevelFloats(LevelFloats)>& approximate,
                 const std::function<double(float, float)>& error)
{
    double worst = 0.0;
    for (int k = 0; k + 4 <= steps; k += 4) {
        const LevelFloats in{value(k), value(k + 1), value(k + 2), value(k + 3)};
        const LevelFloats out = approximate(in);
        for (int lane = 0; lane < 4; ++lane)
            worst = std::max(worst, error(in[lane], out[lane]));
    }
    return worst;
}

} // namespace

class TestLevelApproximations : public QObject {
    Q_OBJECT

private slots:
    // Levels from the dynamics' floor (1e-9, -180 dB) to the sample limit (64) and a little
    // beyond, at a ratio of 1.0001 apart (every mantissa region and exponent), and each power of
    // two with its neighbours, where the split between exponent and mantissa acts.
    void amplitudeToDbFollowsLog10()
    {
        // Relative to the exact dB, absolute within 1 dB of 0 dB.
        auto error = [](float x, float db) {
            const double exact = 20.0 * std::log10(double(x));
            return std::abs(double(db) - exact) / std::max(std::abs(exact), 1.0);
        };
        auto approximate = [](LevelFloats x) { return approximateAmplitudeToDb(x); };
        const double spread =
            worstOver(460000, [](int k) { return float(1e-9 * std::pow(1.0001, k)); }, approximate, error);
        // About two units in the last place: the series' last term (t^9) is worth another half.
        QVERIFY2(spread < 2.8e-7, qPrintable(QString::number(spread)));
        const double powers = worstOver(
            3 * 40,
            [](int k) { return std::nextafter(std::ldexp(1.0f, k / 3 - 30), k % 3 == 0 ? 0.0f : k % 3 == 1 ? 1.0f : 1e9f); },
            approximate, error);
        QVERIFY2(powers < 2.8e-7, qPrintable(QString::number(powers)));
        // Around 0 dB, over both ends of the mantissa's range, where the series' term is largest.
        const double nearUnity = worstOver(
            150000, [](int k) { return 0.5f + 0.00001f * float(k); }, approximate, error);
        QVERIFY2(nearUnity < 3e-7, qPrintable(QString::number(nearUnity)));
    }

    // Gains from -150 to +40 dB in steps of 0.0013 dB, relative to the exact power; 0 dB is
    // exactly 1, as the stages' "no reduction" must be.
    void dbToAmplitudeFollowsPow()
    {
        auto error = [](float db, float gain) {
            const double exact = std::pow(10.0, double(db) / 20.0);
            return std::abs(double(gain) - exact) / exact;
        };
        auto approximate = [](LevelFloats db) { return approximateDbToAmplitude(db); };
        const double spread =
            worstOver(146000, [](int k) { return -150.0f + 0.0013f * float(k); }, approximate, error);
        // Most of it is the rounding of the argument db · log2(10)/20, as in the library's powf.
        QVERIFY2(spread < 8e-7, qPrintable(QString::number(spread)));
        // Near 0 dB, where the argument's own rounding is smallest.
        const double nearUnity =
            worstOver(120000, [](int k) { return -6.0f + 0.0001f * float(k); }, approximate, error);
        QVERIFY2(nearUnity < 1.5e-7, qPrintable(QString::number(nearUnity)));
        const LevelFloats unity = approximateDbToAmplitude(LevelFloats{0.0f, -0.0f, 0.0f, -0.0f});
        for (int lane = 0; lane < 4; ++lane)
            QCOMPARE(unity[lane], 1.0f);
    }

    // Beyond the range of normal results the power is held at its ends instead of wrapping.
    void exp2HeldAtItsEnds()
    {
        const LevelFloats out = approximateExp2(LevelFloats{-400.0f, -125.0f, 127.0f, 400.0f});
        QCOMPARE(out[0], std::ldexp(1.0f, -125));
        QCOMPARE(out[1], std::ldexp(1.0f, -125));
        QCOMPARE(out[2], std::ldexp(1.0f, 127));
        QCOMPARE(out[3], std::ldexp(1.0f, 127));
    }
};

} // namespace test_level_approximations

QTEST_APPLESS_MAIN(test_level_approximations::TestLevelApproximations)
#include "test_level_approximations.moc"
