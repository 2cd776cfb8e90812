/*
 * Checks the two-channel biquad section and its coefficient design against values worked out
 * independently. The processing tests design into a section's target, snap it into current, then
 * feed samples one channel at a time and read the outputs and the states s1 and s2. The design
 * tests compare measured magnitudes with known filter shapes, and check that designBiquad either
 * agrees with computeBiquadCoefficients or returns the identity filter. Coefficients are ordered
 * b0, b1, b2, a1, a2, already divided by a0.
 */
#include "core/audio/voice/biquad.h"
#include "core/audio/voice/biquad_design.h"

#include "voice_test_support.h"

#include <QTest>

#include <cmath>
#include <limits>

namespace test_biquad {

using namespace zolv::audio;
using namespace zolv::testing;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}

class TestBiquad : public QObject {
    Q_OBJECT

private slots:
    void nonFiniteInputResetsOnlyThatChannel();
    void transposedDirectFormMatchesDifferenceEquation();
    void glideMovesByFractionOfDistance();
    void cookbookShapes_data();
    void cookbookShapes();
    void designBiquadFallsBackToIdentity_data();
    void designBiquadFallsBackToIdentity();
    void designBiquadDesignsJustBelowNyquist();
    void designBiquadUnityPeaking();
};

void TestBiquad::nonFiniteInputResetsOnlyThatChannel()
{
    BiquadSection section;
    computeBiquadCoefficients(section.target, BiquadLowPass, 1000.0, 0.707, 0.0, kRate);
    // Processing reads current, not target, so without the snap the section would still run its
    // initial coefficients.
    snapBiquadSection(section);
    for (int i = 0; i < 10; ++i) {
        processBiquadSection(section, 0.5, 0);
        processBiquadSection(section, -0.25, 1);
    }
    const double otherS1 = section.s1[1];
    const double otherS2 = section.s2[1];
    // Guards the zero checks below: the reset proves nothing unless channel 0 really held a state
    // before the NaN.
    QVERIFY(section.s1[0] != 0.0);

    QCOMPARE(processBiquadSection(section, kNaN, 0), 0.0);
    QCOMPARE(section.s1[0], 0.0);
    QCOMPARE(section.s2[0], 0.0);
    QCOMPARE(section.s1[1], otherS1);
    QCOMPARE(section.s2[1], otherS2);

    // The next sample starts from a clean state: y = b0 x.
    QCOMPARE(processBiquadSection(section, 1.0, 0), section.current[0]);
    // Channel 1 still carries its state from the loop, so this shows that an infinity clears a
    // warm channel as a NaN does.
    QCOMPARE(processBiquadSection(section, kInf, 1), 0.0);
    QCOMPARE(section.s1[1], 0.0);
}

void TestBiquad::transposedDirectFormMatchesDifferenceEquation()
{
    BiquadSection section;
    computeBiquadCoefficients(section.target, BiquadPeaking, 2500.0, 1.3, 4.5, kRate);
    snapBiquadSection(section);
    const BiquadCoefficients& c = section.current;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int n = 0; n < 400; ++n) {
        const double x = std::sin(0.37 * n) + 0.2 * std::cos(1.9 * n);
        // The feedback terms are subtracted, so a1 and a2 keep the signs they have in the
        // denominator 1 + a1/z + a2/z².
        const double expected = c[0] * x + c[1] * x1 + c[2] * x2 - c[3] * y1 - c[4] * y2;
        const double y = processBiquadSection(section, x, 0);
        QVERIFY(std::fabs(y - expected) < 1e-12);
        // The older value has to be moved before the newer one overwrites it. The reference feeds
        // back its own output, so an error in the section cannot leak into the expected values.
        x2 = x1; x1 = x; y2 = y1; y1 = expected;
    }

    // Tiny states are flushed instead of decaying through the denormal range.
    BiquadSection decay;
    // One pole at 0.5 halves the state each frame. From 5e-11, 200 halvings leave about 3e-71,
    // still an ordinary double, so an exact zero can come only from the flush.
    decay.current = {1.0, 0.0, 0.0, -0.5, 0.0};
    processBiquadSection(decay, 1e-10, 0);
    for (int i = 0; i < 200; ++i)
        processBiquadSection(decay, 0.0, 0);
    QCOMPARE(decay.s1[0], 0.0);
}

void TestBiquad::glideMovesByFractionOfDistance()
{
    BiquadSection section;
    section.target = {2.0, -1.0, 0.5, 0.25, -0.5};
    glideBiquadSection(section, 0.25f);
    // The section starts as the identity 1, 0, 0, 0, 0, and each coefficient covers a quarter of
    // its distance: b0 goes 1 + (2 - 1) x 0.25 = 1.25, and b1 goes 0 + (-1 - 0) x 0.25 = -0.25.
    const BiquadCoefficients expected{1.25, -0.25, 0.125, 0.0625, -0.125};
    for (int i = 0; i < kBiquadCoefficientCount; ++i)
        QCOMPARE(section.current[i], expected[i]);
    // Each call leaves 0.75 of the distance, so after 201 calls about 1e-25 of it remains, far
    // inside the tolerance.
    for (int i = 0; i < 200; ++i)
        glideBiquadSection(section, 0.25f);
    for (int i = 0; i < kBiquadCoefficientCount; ++i)
        QVERIFY(std::fabs(section.current[i] - section.target[i]) < 1e-12);
}

void TestBiquad::cookbookShapes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("gainDb");
    QTest::addColumn<double>("probeHz");
    QTest::addColumn<double>("expectedDb");

    // Frequency 1000 Hz, Q 0.707 throughout.
    QTest::newRow("peaking at centre") << 0 << 6.0 << 1000.0 << 6.0;
    QTest::newRow("peaking far away") << 0 << 6.0 << 20.0 << 0.0;
    QTest::newRow("low shelf below") << 1 << -9.0 << 10.0 << -9.0;
    QTest::newRow("low shelf above") << 1 << -9.0 << 20000.0 << 0.0;
    QTest::newRow("high shelf above") << 2 << 5.0 << 23000.0 << 5.0;
    QTest::newRow("high shelf below") << 2 << 5.0 << 10.0 << 0.0;
    // At the corner a second-order low-pass or high-pass has a magnitude equal to its Q, and 0.707
    // is about -3.01 dB.
    QTest::newRow("high-pass at corner") << 3 << 0.0 << 1000.0 << -3.0115;
    QTest::newRow("high-pass passband") << 3 << 0.0 << 20000.0 << 0.0;
    QTest::newRow("low-pass at corner") << 4 << 0.0 << 1000.0 << -3.0115;
    QTest::newRow("low-pass at DC") << 4 << 0.0 << 0.001 << 0.0;
    // The 12 dB gain must have no effect here: the band-pass peaks at 0 dB whatever gain is
    // passed.
    QTest::newRow("band-pass at centre") << 6 << 12.0 << 1000.0 << 0.0;
    QTest::newRow("other type is band-pass") << 9 << 0.0 << 1000.0 << 0.0;
}

void TestBiquad::cookbookShapes()
{
    QFETCH(int, type);
    QFETCH(double, gainDb);
    QFETCH(double, probeHz);
    QFETCH(double, expectedDb);
    BiquadCoefficients c;
    computeBiquadCoefficients(c, type, 1000.0, 0.707, gainDb, kRate);
    const double measured = toDb(biquadMagnitude(c, probeHz, kRate));
    QVERIFY2(std::fabs(measured - expectedDb) < 0.05, qPrintable(QString::number(measured)));

    // The notch removes its centre frequency entirely.
    computeBiquadCoefficients(c, BiquadNotch, 1000.0, 2.0, 0.0, kRate);
    QVERIFY(biquadMagnitude(c, 1000.0, kRate) < 1e-9);
}

void TestBiquad::designBiquadFallsBackToIdentity_data()
{
    QTest::addColumn<uint>("type");
    QTest::addColumn<double>("frequency");
    QTest::addColumn<double>("q");
    QTest::addColumn<double>("gain");
    QTest::addColumn<int>("rate");

    // Each row spoils one argument of an otherwise valid call, so a failure points at a single
    // check. Type 7 falls back here, although computeBiquadCoefficients itself treats an unknown
    // type as a band-pass.
    QTest::newRow("type 7") << 7u << 1000.0 << 1.0 << 3.0 << 48000;
    QTest::newRow("q 0") << 0u << 1000.0 << 0.0 << 3.0 << 48000;
    QTest::newRow("q negative") << 0u << 1000.0 << -1.0 << 3.0 << 48000;
    QTest::newRow("q NaN") << 0u << 1000.0 << kNaN << 3.0 << 48000;
    QTest::newRow("q infinite") << 0u << 1000.0 << kInf << 3.0 << 48000;
    QTest::newRow("frequency negative") << 3u << -100.0 << 1.0 << 0.0 << 48000;
    QTest::newRow("frequency 0") << 3u << 0.0 << 1.0 << 0.0 << 48000;
    QTest::newRow("frequency NaN") << 3u << kNaN << 1.0 << 0.0 << 48000;
    // The Nyquist limit is exclusive: 24000 Hz at a rate of 48000 is refused, while the next test
    // designs at 23999 Hz.
    QTest::newRow("frequency at Nyquist") << 4u << 24000.0 << 1.0 << 0.0 << 48000;
    QTest::newRow("frequency above Nyquist") << 4u << 30000.0 << 1.0 << 0.0 << 48000;
    QTest::newRow("gain NaN") << 0u << 1000.0 << 1.0 << kNaN << 48000;
    QTest::newRow("gain infinite") << 1u << 1000.0 << 1.0 << -kInf << 48000;
    QTest::newRow("rate 192000") << 0u << 1000.0 << 1.0 << 3.0 << 192000;
    QTest::newRow("rate 7999") << 0u << 1000.0 << 1.0 << 3.0 << 7999;
    QTest::newRow("rate negative") << 0u << 1000.0 << 1.0 << 3.0 << -48000;
}

void TestBiquad::designBiquadFallsBackToIdentity()
{
    QFETCH(uint, type);
    QFETCH(double, frequency);
    QFETCH(double, q);
    QFETCH(double, gain);
    QFETCH(int, rate);
    // Filled with nines so that an output left unwritten cannot pass for the identity.
    BiquadCoefficients out{9, 9, 9, 9, 9};
    BiquadCoefficients& returned = designBiquad(out, type, frequency, q, gain, rate);
    // Compares addresses: the function must return the caller's own object, not a copy.
    QCOMPARE(&returned, &out);
    QCOMPARE(out, kIdentityBiquad);
}

void TestBiquad::designBiquadDesignsJustBelowNyquist()
{
    BiquadCoefficients designed;
    designBiquad(designed, BiquadLowPass, 23999.0, 0.707, 0.0, 48000);
    BiquadCoefficients expected;
    computeBiquadCoefficients(expected, BiquadLowPass, 23999.0, 0.707, 0.0, 48000);
    // An exact match shows that the frequency is passed on unchanged, not pulled down to some
    // lower limit near Nyquist.
    QCOMPARE(designed, expected);
    QVERIFY(designed != kIdentityBiquad);

    // The edges of the accepted range design too.
    designBiquad(designed, BiquadBandPass, 1000.0, 1.0, 0.0, 8000);
    QVERIFY(designed != kIdentityBiquad);
    designBiquad(designed, BiquadBandPass, 1000.0, 1.0, 0.0, 96000);
    QVERIFY(designed != kIdentityBiquad);
}

void TestBiquad::designBiquadUnityPeaking()
{
    BiquadCoefficients c;
    designBiquad(c, BiquadPeaking, 1234.0, 2.5, 0.0, 44100);
    // At 0 dB the numerator and denominator of a peaking filter coincide, so b0/a0 is 1, b1 equals
    // a1 and b2 equals a2, whatever the frequency and Q.
    QCOMPARE(c[0], 1.0);
    QCOMPARE(c[1], c[3]);
    QCOMPARE(c[2], c[4]);
}

} // namespace test_biquad

// Runs the slots without creating an application object. The moc output is included after it
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_APPLESS_MAIN(test_biquad::TestBiquad)
#include "test_biquad.moc"
