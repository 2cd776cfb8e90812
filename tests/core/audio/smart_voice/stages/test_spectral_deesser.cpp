/*
 * Feeds a SpectralDeesser one sample pair at a time and checks the state it reports after the
 * calls. Two signals probe its decision: a lone sine, which must leave split and level alone, and
 * filtered noise from HissSource, which must move the split and lower the high band. The tests
 * that process audio first call configure with strongSettings, then process with an adaptation
 * flag and a budget in dB, and read reduction, split and centroid back. The bin, budget and
 * refusal tests take their cases from tables.
 */
#include "core/audio/smart_voice/stages/spectral_deesser.h"
#include "core/audio/voice/biquad_design.h"

#include "../smart_voice_test_support.h"

#include <QTest>

namespace test_spectral_deesser {

using namespace zolv::audio;
using pro_test::kRate;

} // namespace test_spectral_deesser

// The macro specialises a Qt template and so must stand at global scope, which is why the
// namespace closes before it and reopens after it. It lets the settings serve as a column type in
// refusals_data.
Q_DECLARE_METATYPE(test_spectral_deesser::SpectralDeesserSettings)

namespace test_spectral_deesser {

namespace {

// Hiss: white noise high-passed at 4 kHz, the broadband energy a sibilant carries, over a quiet
// low tone.
class HissSource {
public:
    explicit HissSource(std::uint32_t seed) : m_noise(seed)
    {
        // The design writes the section's target, so it has to come before the snap of that
        // section.
        designBiquad(m_highPass.target, BiquadHighPass, 4000.0, 0.707, 0.0, kRate);
        snapBiquadSection(m_highPass);
    }
    float next()
    {
        const double hiss = processBiquadSection(m_highPass, m_noise.next(0.5), 0);
        // The frame counter runs on between calls, so a test that spreads one source over several
        // loops still gets an unbroken 150 Hz tone.
        return static_cast<float>(hiss + pro_test::sine(150.0, m_frame++, 0.05));
    }

private:
    pro_test::Noise m_noise;
    BiquadSection m_highPass;
    long long m_frame = 0;
};

SpectralDeesserSettings strongSettings()
{
    // After the flag come frequency, width, reduction and strength, in the order the rows of
    // refusals_data show.
    return {true, 6000.0f, 3.0f, 6.0f, 1.0f};
}

} // namespace

class TestSpectralDeesser : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a test with its table by the _data suffix, so the two slots have to be renamed
    // together.
    void analysedBins_data();
    void analysedBins();
    void defaultSplit();
    void pureToneIsNotBroadband();
    void hissIsReducedWithinBudget_data();
    void hissIsReducedWithinBudget();
    void withoutAdaptationItPasses();
    void refusals_data();
    void refusals();
};

void TestSpectralDeesser::analysedBins_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    // The expected pairs equal 2500 Hz and 12000 Hz times 1024 over the rate, rounded down: at 48
    // kHz 53.3 gives 53 and 256 is exact, at 96 kHz 26.7 gives 26.
    QTest::newRow("48k") << 48000 << 53 << 256;
    QTest::newRow("96k") << 96000 << 26 << 128;
    QTest::newRow("44.1k") << 44100 << 58 << 278;
}

void TestSpectralDeesser::analysedBins()
{
    QFETCH(int, rate);
    QFETCH(int, low);
    QFETCH(int, high);
    const SpectralDeesser deesser(rate);
    QCOMPARE(deesser.analysedBins(), std::make_pair(low, high));
}

// The split lies width/4 octaves under the frequency: 6000 / 2^0.75 with the defaults.
void TestSpectralDeesser::defaultSplit()
{
    SpectralDeesser deesser(kRate);
    QVERIFY(deesser.configure(SpectralDeesserSettings{}));
    QVERIFY(std::fabs(deesser.splitHz() - 6000.0 / std::pow(2.0, 0.75)) < 1e-9);
    QVERIFY(std::fabs(deesser.splitHz() - 3568.0) < 1.0);
}

// A 6 kHz tone holds more than 30 % of the band in one bin: no retune and no reduction.
void TestSpectralDeesser::pureToneIsNotBroadband()
{
    SpectralDeesser deesser(kRate);
    QVERIFY(deesser.configure(strongSettings()));
    const double split = deesser.splitHz();
    for (int n = 0; n < kRate / 2; ++n) {
        const float input = static_cast<float>(pro_test::sine(6000.0, n, 0.5));
        float left = input, right = input;
        deesser.process(left, right, true, 6.0f);
        // QCOMPARE on floats allows a relative error, which shrinks to nothing at 0, so a
        // reduction of even a tiny amount on one pair fails here.
        QCOMPARE(deesser.currentReductionDb(), 0.0f);
        QCOMPARE(left, input);
    }
    QVERIFY(!deesser.broadband());
    QCOMPARE(deesser.splitHz(), split);
    QCOMPARE(deesser.centroidHz(), 6000.0f);
}

void TestSpectralDeesser::hissIsReducedWithinBudget_data()
{
    QTest::addColumn<float>("budgetDb");
    QTest::addColumn<float>("ceilingDb");
    // The configured reduction of 6 dB caps a larger budget; a negative or NaN budget must count
    // as 0 and not reach the gain.
    QTest::newRow("budget 8 counts as 6") << 8.0f << 6.0f;
    QTest::newRow("budget 2") << 2.0f << 2.0f;
    QTest::newRow("budget 0") << 0.0f << 0.0f;
    QTest::newRow("budget -3") << -3.0f << 0.0f;
    QTest::newRow("budget NaN") << std::nanf("") << 0.0f;
}

// Hiss is broadband: the split moves toward its centroid and the high band is lowered, never
// beyond the budget; what is removed is exactly what the output lacks.
void TestSpectralDeesser::hissIsReducedWithinBudget()
{
    QFETCH(float, budgetDb);
    QFETCH(float, ceilingDb);
    SpectralDeesser deesser(kRate);
    QVERIFY(deesser.configure(strongSettings()));
    HissSource source(4);
    float deepest = 0.0f;
    for (int n = 0; n < kRate / 2; ++n) {
        const float input = source.next();
        float left = input, right = input;
        deesser.process(left, right, true, budgetDb);
        QVERIFY(deesser.currentReductionDb() <= ceilingDb);
        // The removed part is checked per pair, so it has to belong to the sample just returned,
        // without a delay between the two.
        QVERIFY(std::fabs(left + deesser.removedPair()[0] - input) < 1e-6f);
        deepest = std::max(deepest, deesser.currentReductionDb());
    }
    QVERIFY(deesser.broadband());
    // Retuned 0.75 octave under the centroid, which lies between 0.7 and 1.5 times the frequency.
    const float centroid = deesser.centroidHz();
    QVERIFY2(centroid > 4200.0f && centroid < 9000.0f, qPrintable(QString::number(centroid)));
    // A centroid of 6000 Hz, for example, would put the split at about 3567.6 Hz.
    QVERIFY(std::fabs(deesser.splitHz() - centroid / std::pow(2.0, 0.75)) < 1e-3);
    // The upper limit alone would also pass a stage that does nothing, so at least half the
    // ceiling must be reached: 3 dB for a budget of 8, 1 dB for a budget of 2.
    if (ceilingDb > 0.0f)
        QVERIFY2(deepest > 0.5f * ceilingDb, qPrintable(QString::number(deepest)));
    else
        QCOMPARE(deepest, 0.0f);
}

// With the flag clear the reduction relaxes (80 ms) and the stage passes the signal.
void TestSpectralDeesser::withoutAdaptationItPasses()
{
    SpectralDeesser deesser(kRate);
    QVERIFY(deesser.configure(strongSettings()));
    HissSource source(8);
    for (int n = 0; n < kRate / 2; ++n) {
        float left = source.next(), right = left;
        deesser.process(left, right, true, 6.0f);
    }
    const float built = deesser.currentReductionDb();
    QVERIFY(built > 1.0f);
    // 4000 pairs are 83.3 ms, and exp(-83.3 / 80) is about 0.35, just inside the 0.4 checked
    // below.
    for (int n = 0; n < kRate / 12; ++n) { // 1000/12 ms: a bit over one time constant
        float left = source.next(), right = left;
        deesser.process(left, right, false, 6.0f);
    }
    QVERIFY(deesser.currentReductionDb() < built * 0.4f);
    for (int n = 0; n < 2 * kRate; ++n) {
        const float input = source.next();
        float left = input, right = input;
        deesser.process(left, right, false, 6.0f);
        // The first second of this loop is left out: it is over twelve time constants, after which
        // the leftover reduction is too small to show at 1e-5.
        if (n > kRate)
            QVERIFY(std::fabs(left - input) < 1e-5f);
    }
    deesser.reset();
    QCOMPARE(deesser.currentReductionDb(), 0.0f);
    QVERIFY(!deesser.broadband());
}

void TestSpectralDeesser::refusals_data()
{
    QTest::addColumn<SpectralDeesserSettings>("settings");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("2400 Hz") << SpectralDeesserSettings{true, 2400.0f, 3.0f, 6.0f, 0.5f} << false;
    // 2500 and 12000 Hz are accepted themselves, so the frequency range includes both ends.
    QTest::newRow("2500 Hz") << SpectralDeesserSettings{true, 2500.0f, 3.0f, 6.0f, 0.5f} << true;
    QTest::newRow("12000 Hz") << SpectralDeesserSettings{true, 12000.0f, 3.0f, 6.0f, 0.5f} << true;
    QTest::newRow("12001 Hz") << SpectralDeesserSettings{true, 12001.0f, 3.0f, 6.0f, 0.5f} << false;
    QTest::newRow("width 5") << SpectralDeesserSettings{true, 6000.0f, 5.0f, 6.0f, 0.5f} << false;
    QTest::newRow("strength 1.2") << SpectralDeesserSettings{true, 6000.0f, 3.0f, 6.0f, 1.2f} << false;
    QTest::newRow("reduction 7") << SpectralDeesserSettings{true, 6000.0f, 3.0f, 7.0f, 0.5f} << false;
}

void TestSpectralDeesser::refusals()
{
    QFETCH(SpectralDeesserSettings, settings);
    QFETCH(bool, accepted);
    for (const int rate : {44100, 48000, 96000}) {
        SpectralDeesser deesser(rate);
        // A known good configuration goes in first, so that a refusal can be seen to keep its 6000
        // Hz. The static check must give the same verdict as configure at each of the three rates.
        QVERIFY(deesser.configure(strongSettings()));
        QCOMPARE(deesser.configure(settings), accepted);
        QCOMPARE(deesser.settings().frequencyHz, accepted ? settings.frequencyHz : 6000.0f);
        QCOMPARE(SpectralDeesser::check(settings, rate), accepted);
    }
}

} // namespace test_spectral_deesser

QTEST_APPLESS_MAIN(test_spectral_deesser::TestSpectralDeesser)
#include "test_spectral_deesser.moc"
