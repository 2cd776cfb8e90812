// The pitch accuracy test's frequency fit on tones whose frequency is known: steady harmonic tones
// with one to five partials (the fit takes partials two at a time, so odd counts leave one alone),
// at both common rates and over stretches of one to a few periods, found within a quarter of a cent (what leaks between the partials over ten or more periods).

#include "pitch_measures.h"

#include <QTest>

#include <cmath>
#include <numbers>

namespace test_pitch_measures {

namespace {

// Partial k at 0.3 / k, each with its own phase.
std::vector<float> harmonicTone(double hz, int partials, double rate, std::size_t frames)
{
    std::vector<float> tone(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        double sum = 0.0;
        for (int k = 1; k <= partials; ++k)
            sum += 0.3 / k * std::sin(2.0 * std::numbers::pi * k * hz * double(n) / rate + 0.7 * k);
        tone[n] = float(sum);
    }
    return tone;
}

} // namespace

class TestPitchMeasures : public QObject
{
    Q_OBJECT

private slots:
    void fittedFrequencyFindsTheTone_data();
    void fittedFrequencyFindsTheTone();
};

void TestPitchMeasures::fittedFrequencyFindsTheTone_data()
{
    QTest::addColumn<double>("hz");
    QTest::addColumn<int>("partials");
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("seconds");
    for (const double rate : {48000.0, 44100.0}) {
        for (int partials = 1; partials <= 5; ++partials) {
            QTest::addRow("%g Hz rate, %d partials, 173.3 Hz over 200 ms", rate, partials) << 173.3 << partials << rate << 0.2;
            QTest::addRow("%g Hz rate, %d partials, 251.7 Hz over 100 ms", rate, partials) << 251.7 << partials << rate << 0.1;
        }
    }
}

void TestPitchMeasures::fittedFrequencyFindsTheTone()
{
    QFETCH(double, hz);
    QFETCH(int, partials);
    QFETCH(double, rate);
    QFETCH(double, seconds);
    const auto count = std::size_t(std::lround(seconds * rate));
    const std::vector<float> tone = harmonicTone(hz, partials, rate, count + 200);
    // Guessed a little off, as the accuracy test guesses from the input it shifted.
    const double found = spectral_test::fittedFrequency(tone, 100, count, rate, hz * 1.01, std::exp2(0.5), partials);
    const double cents = 1200.0 * std::log2(found / hz);
    QVERIFY2(std::abs(cents) <= 0.25, qPrintable(QStringLiteral("%1 Hz: %2 cents off").arg(found, 0, 'f', 4).arg(cents)));
}

} // namespace test_pitch_measures

QTEST_APPLESS_MAIN(test_pitch_measures::TestPitchMeasures)
#include "test_pitch_measures.moc"
