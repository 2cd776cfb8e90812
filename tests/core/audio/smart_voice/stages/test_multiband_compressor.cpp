/*
 * Checks the multiband compressor from outside: a test configures it, feeds it sample pairs
 * through process(), which overwrites both channels, and then reads the output, the band
 * reduction, the settings or the lock. Two helpers build the settings, one that leaves the bands
 * idle and one that makes a single band compress. The tests cover a flat sum of the bands, the
 * settled gain curve, which settings are refused, and when the band layout may still change. Each
 * test builds its own compressor, so no state passes between them.
 */
#include "core/audio/smart_voice/fft_plan.h"
#include "core/audio/smart_voice/stages/multiband_compressor.h"

#include "../smart_voice_test_support.h"

#include <QTest>

namespace test_multiband_compressor {

using namespace zolv::audio;
using pro_test::kRate;

} // namespace test_multiband_compressor

// The macro specialises a Qt template and has to stand at global scope, so the namespace is closed
// before it and opened again after. It must also come before the first addColumn or QFETCH of this
// type.
Q_DECLARE_METATYPE(test_multiband_compressor::MultibandCompressorSettings)

namespace test_multiband_compressor {

namespace {

// Sets every band, not just the first `bands`. The count is passed on unchecked, so that the
// refusal rows can ask for 0 or 5 bands.
MultibandCompressorSettings idleSettings(std::uint32_t bands)
{
    MultibandCompressorSettings settings;
    settings.enabled = true;
    settings.bandCount = bands;
    settings.crossoversHz = {200.0f, 1500.0f, 7000.0f};
    for (CompressorBand &band : settings.bands) {
        band.thresholdDb = 0.0f;
        band.kneeDb = 0.0f;
        band.outputDb = 0.0f;
    }
    return settings;
}

// With one band the crossovers keep their defaults, and the reduction depends on the whole signal.
MultibandCompressorSettings singleBand(float thresholdDb, float ratio, float kneeDb, float rangeDb)
{
    MultibandCompressorSettings settings;
    settings.enabled = true;
    settings.bandCount = 1;
    settings.bands[0].thresholdDb = thresholdDb;
    settings.bands[0].ratio = ratio;
    settings.bands[0].kneeDb = kneeDb;
    settings.bands[0].rangeDb = rangeDb;
    return settings;
}

// Steady reduction of band 0 for a 100 Hz square wave of the given peak level (its magnitude is
// constant, so the peak envelope settles exactly on it).
float settledReductionDb(MultibandCompressor &compressor, double peakDb)
{
    const float amplitude = static_cast<float>(std::pow(10.0, peakDb / 20.0));
    for (int n = 0; n < kRate; ++n) {
        // The sign flips every 240 samples, so a period is 480 samples, or 100 Hz at 48 kHz. Both
        // channels are set afresh on each pass because process() has overwritten them.
        float left = (n / 240) % 2 == 0 ? amplitude : -amplitude;
        float right = left;
        compressor.process(left, right);
    }
    return compressor.bandReductionDb(0);
}

} // namespace

// Qt runs each _data slot before the test of the same name, then runs that test once per row.
class TestMultibandCompressor : public QObject {
    Q_OBJECT

private slots:
    void idleBandsSumFlat_data();
    void idleBandsSumFlat();
    void settlesAtTheStaticCurve_data();
    void settlesAtTheStaticCurve();
    void crossoverChecks_data();
    void crossoverChecks();
    void layoutLocksAfterFirstPair();
};

void TestMultibandCompressor::idleBandsSumFlat_data()
{
    QTest::addColumn<int>("bands");
    for (const int bands : {1, 2, 3, 4})
        QTest::addRow("%d bands", bands) << bands;
}

// With every compressor idle the bands sum to an all-pass: flat within 0.1 dB from 20 Hz to
// 20 kHz (magnitude of the impulse response's spectrum).
void TestMultibandCompressor::idleBandsSumFlat()
{
    QFETCH(int, bands);
    MultibandCompressor compressor(kRate);
    QVERIFY(compressor.configure(idleSettings(static_cast<std::uint32_t>(bands))));
    constexpr std::size_t size = 16384;
    std::vector<std::complex<double>> response(size), spectrum(size);
    for (std::size_t n = 0; n < size; ++n) {
        // The impulse peaks near -6 dB, below the 0 dB threshold of the idle bands, so no gain
        // change bends the response. Dividing by 0.5 below brings it back to unit height.
        float left = n == 0 ? 0.5f : 0.0f;
        float right = left;
        compressor.process(left, right);
        response[n] = left / 0.5;
        QCOMPARE(right, left);
    }
    FftPlan plan;
    plan.setSize(size);
    fftForward(plan, response.data(), spectrum.data());
    double lowest = 0.0, highest = -100.0;
    // Both ends are truncated to whole bins: 20 Hz falls at 6.8 and starts at bin 6, 20 kHz at
    // 6826.7 and ends at bin 6826.
    for (std::size_t k = std::size_t(20.0 * size / kRate); k <= std::size_t(20000.0 * size / kRate); ++k) {
        const double db = pro_test::toDb(std::abs(spectrum[k]));
        lowest = std::min(lowest, db);
        highest = std::max(highest, db);
    }
    QVERIFY2(lowest > -0.1 && highest < 0.1, qPrintable(QStringLiteral("%1..%2 dB").arg(lowest).arg(highest)));
}

void TestMultibandCompressor::settlesAtTheStaticCurve_data()
{
    QTest::addColumn<float>("ratio");
    QTest::addColumn<float>("kneeDb");
    QTest::addColumn<float>("rangeDb");
    QTest::addColumn<double>("overDb");
    QTest::addColumn<float>("expectedDb");
    // Above the knee the reduction is over · (1 - 1/ratio): 12 · 0.5 = 6 dB, within the range of
    // 12. The next row has the same 6 dB capped by its range of 4.
    QTest::newRow("12 dB over, 2:1") << 2.0f << 6.0f << 12.0f << 12.0 << 6.0f;
    QTest::newRow("12 dB over, range 4") << 2.0f << 6.0f << 4.0f << 12.0 << 4.0f;
    // Inside the knee it is (1 - 1/ratio) · (over + knee/2)² / (2 · knee): 0.5 · (1 + 3)² / 12 =
    // 0.67 dB.
    QTest::newRow("in the knee") << 2.0f << 6.0f << 12.0f << 1.0 << 0.5f * 16.0f / 12.0f;
    // The knee begins 3 dB below the threshold, so a peak 4 dB below it is not reduced.
    QTest::newRow("under the knee") << 4.0f << 6.0f << 12.0f << -4.0 << 0.0f;
    // With no knee the straight line applies at once: 8 · (1 - 1/4) = 6 dB.
    QTest::newRow("hard knee, 4:1") << 4.0f << 0.0f << 24.0f << 8.0 << 6.0f;
}

// Peak envelope against threshold, ratio, soft knee and range.
void TestMultibandCompressor::settlesAtTheStaticCurve()
{
    QFETCH(float, ratio);
    QFETCH(float, kneeDb);
    QFETCH(float, rangeDb);
    QFETCH(double, overDb);
    QFETCH(float, expectedDb);
    MultibandCompressor compressor(kRate);
    QVERIFY(compressor.configure(singleBand(-18.0f, ratio, kneeDb, rangeDb)));
    const float reduction = settledReductionDb(compressor, -18.0 + overDb);
    QVERIFY2(std::fabs(reduction - expectedDb) < 0.01f, qPrintable(QString::number(reduction)));
}

void TestMultibandCompressor::crossoverChecks_data()
{
    QTest::addColumn<MultibandCompressorSettings>("settings");
    QTest::addColumn<bool>("accepted");
    auto with = [](std::uint32_t bands, std::array<float, 3> crossovers) {
        MultibandCompressorSettings settings = idleSettings(bands);
        settings.crossoversHz = crossovers;
        return settings;
    };
    QTest::newRow("3 bands, 1000 and 1200") << with(3, {1000.0f, 1200.0f, 6000.0f}) << false;
    // The same crossovers as the row above, but two bands use only the first, so the close second
    // one does not matter.
    QTest::newRow("2 bands, 1000 and 1200") << with(2, {1000.0f, 1200.0f, 6000.0f}) << true;
    QTest::newRow("20 kHz at 48 kHz") << with(2, {20000.0f, 1.0f, 1.0f}) << false;
    QTest::newRow("29 Hz") << with(2, {29.0f, 1.0f, 1.0f}) << false;
    // NaN fails any range comparison, so acceptance shows that the unused crossover is not
    // examined.
    QTest::newRow("3 bands, unused third not checked") << with(3, {250.0f, 2500.0f, std::nanf("")}) << true;
    QTest::newRow("4 bands, third too close") << with(4, {250.0f, 2500.0f, 3000.0f}) << false;
    QTest::newRow("5 bands") << with(5, {250.0f, 2500.0f, 6000.0f}) << false;
    QTest::newRow("0 bands") << with(0, {250.0f, 2500.0f, 6000.0f}) << false;
    MultibandCompressorSettings badBand = idleSettings(1);
    badBand.bands[3].ratio = 21.0f; // checked whatever the band count
    QTest::newRow("unused band out of range") << badBand << false;
}

void TestMultibandCompressor::crossoverChecks()
{
    QFETCH(MultibandCompressorSettings, settings);
    QFETCH(bool, accepted);
    MultibandCompressor compressor(kRate);
    QCOMPARE(compressor.configure(settings), accepted);
    // After a refusal the new compressor still reports its initial count of 3.
    QCOMPARE(compressor.settings().bandCount, accepted ? settings.bandCount : 3u);
}

// The first processed pair locks band count and crossovers (used or not) until reset; dynamics
// still change. A switched-off compressor passes the pair and does not lock.
void TestMultibandCompressor::layoutLocksAfterFirstPair()
{
    MultibandCompressor compressor(kRate);
    MultibandCompressorSettings settings = idleSettings(3);
    settings.enabled = false;
    QVERIFY(compressor.configure(settings));
    float left = 0.3f, right = -0.2f;
    compressor.process(left, right);
    QCOMPARE(left, 0.3f);
    QCOMPARE(right, -0.2f);
    QVERIFY(!compressor.locked());

    settings.enabled = true;
    QVERIFY(compressor.configure(settings));
    compressor.process(left, right);
    QVERIFY(compressor.locked());

    MultibandCompressorSettings changed = settings;
    changed.bandCount = 2;
    QVERIFY(!compressor.configure(changed));
    // Starting again from the accepted settings leaves one kind of change per attempt, so each
    // refusal has a single cause.
    changed = settings;
    changed.crossoversHz[2] = 8000.0f; // unused, still locked
    QVERIFY(!compressor.configure(changed));
    changed = settings;
    changed.bands[1].thresholdDb = -30.0f;
    changed.bands[2].releaseMs = 500.0f;
    QVERIFY(compressor.configure(changed));
    QCOMPARE(compressor.settings().bands[1].thresholdDb, -30.0f);

    compressor.reset();
    QVERIFY(!compressor.locked());
    // The same kind of change that was refused above now passes, because reset() has released the
    // layout.
    changed.bandCount = 2;
    QVERIFY(compressor.configure(changed));
}

} // namespace test_multiband_compressor

QTEST_APPLESS_MAIN(test_multiband_compressor::TestMultibandCompressor)
#include "test_multiband_compressor.moc"
