/*
 * Checks two gain stages that move slowly: a three-band ToneEqualizer, which changes the samples
 * in place, and an AutoLevel, which returns a linear factor for each sample. Both move at a
 * limited rate in dB per second, so the tests run seconds of signal through them and compare the
 * gain reached with rate times time. Gains advance only through processing calls, so a test must
 * push enough frames after configure before it measures. The refusal tests set a valid
 * configuration first and then check that a bad one leaves it in place.
 */
#include "core/audio/smart_voice/stages/auto_level.h"
#include "core/audio/smart_voice/stages/tone_equalizer.h"

#include "../smart_voice_test_support.h"

#include <QTest>

#include <cmath>

namespace test_tone_and_level {

using namespace zolv::audio;
using pro_test::kRate;

} // namespace test_tone_and_level

// Both declarations need global scope and come before the tables that use these types as columns.
Q_DECLARE_METATYPE(test_tone_and_level::ToneEqualizerSettings)
Q_DECLARE_METATYPE(test_tone_and_level::AutoLevelSettings)

namespace test_tone_and_level {

namespace {

// Output over input power of a sine through the equaliser, measured over its second 100 ms.
double sineGainDb(ToneEqualizer &equalizer, double frequencyHz)
{
    // The first 100 ms let the filters settle after the jump from the previous signal. The 4800
    // frames measured hold whole periods of the tones used here (4 at 40 Hz, 150 at 1500 Hz), so
    // no partial period skews the power. The gains must have reached their targets before the
    // call, since processing would otherwise keep moving them.
    double in = 0.0, out = 0.0;
    for (int n = 0; n < kRate / 5; ++n) {
        const float input = static_cast<float>(pro_test::sine(frequencyHz, n, 0.25));
        float left = input, right = input;
        equalizer.process(left, right);
        if (n >= kRate / 10) {
            in += double(input) * input;
            out += double(left) * left;
        }
    }
    return 10.0 * std::log10(out / in);
}

} // namespace

class TestToneAndLevel : public QObject {
    Q_OBJECT

private slots:
    // The slots share no object: each test builds its own stage, so they can run in any order or
    // singly.
    void toneGlidesAtItsSlew_data();
    void toneGlidesAtItsSlew();
    void toneBandShapes();
    void toneRefusals_data();
    void toneRefusals();
    void toneFlatPassesAndReset();
    void levelHoldsWithoutAdaptation();
    void levelRidesTowardTarget();
    void levelRefusals_data();
    void levelRefusals();
};

void TestToneAndLevel::toneGlidesAtItsSlew_data()
{
    QTest::addColumn<float>("slew");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<float>("expectedDb");
    // At 240 pairs a step, 3 s are 600 steps of 0.005 dB, and 6 s are 1200 steps, which just reach
    // the 6 dB target. The 7 s row shows that the glide stops there, and the last row that steps
    // of 0.00005 dB are not lost to rounding.
    QTest::newRow("1 dB/s, 3 s") << 1.0f << 3.0 << 3.0f;
    QTest::newRow("1 dB/s, 6 s") << 1.0f << 6.0 << 6.0f;
    QTest::newRow("1 dB/s, 7 s stays") << 1.0f << 7.0 << 6.0f;
    QTest::newRow("0.01 dB/s, 6 s") << 0.01f << 6.0 << 0.06f;
}

// Gains move every 240 pairs (5 ms) by at most slew × 5 ms: 0 → 6 dB takes 6 s at 1 dB/s.
void TestToneAndLevel::toneGlidesAtItsSlew()
{
    QFETCH(float, slew);
    QFETCH(double, seconds);
    QFETCH(float, expectedDb);
    ToneEqualizer equalizer(kRate);
    QVERIFY(equalizer.configure({0.0f, 0.0f, 6.0f, slew}));
    const long long frames = std::llround(seconds * kRate);
    for (long long n = 0; n < frames; ++n) {
        float left = 0.1f, right = 0.1f;
        equalizer.process(left, right);
        // Index 238 is the 239th pair, one short of a step; the next pair completes 240 and must
        // bring exactly one step.
        if (n == 238)
            QCOMPARE(equalizer.currentHighGainDb(), 0.0f);
        if (n == 239)
            QVERIFY(std::fabs(equalizer.currentHighGainDb() - 0.005f * slew) < 1e-6f);
    }
    QVERIFY2(std::fabs(equalizer.currentHighGainDb() - expectedDb) < 1e-3f,
             qPrintable(QString::number(equalizer.currentHighGainDb())));
}

// Low shelf at 300 Hz, peak at 1500 Hz, high shelf at 3000 Hz: measured at their far ends.
void TestToneAndLevel::toneBandShapes()
{
    ToneEqualizer equalizer(kRate);
    QVERIFY(equalizer.configure({-6.0f, 4.0f, 6.0f, 1.0f}));
    // Silence is enough, because the glide counts pairs and not level. The largest gain needs 6 s
    // at 1 dB/s, so 7 s leave one to spare.
    for (int n = 0; n < 7 * kRate; ++n) {
        float left = 0.0f, right = 0.0f;
        equalizer.process(left, right);
    }
    const double low = sineGainDb(equalizer, 40.0);
    const double mid = sineGainDb(equalizer, 1500.0);
    const double high = sineGainDb(equalizer, 16000.0);
    QVERIFY2(std::fabs(low + 6.0) < 0.3, qPrintable(QString::number(low)));
    // The bounds are wide here since the skirts of both shelves overlap the peak at 1500 Hz and
    // shift its 4 dB.
    QVERIFY2(mid > 3.0 && mid < 6.0, qPrintable(QString::number(mid)));
    QVERIFY2(std::fabs(high - 6.0) < 0.5, qPrintable(QString::number(high)));
}

void TestToneAndLevel::toneRefusals_data()
{
    QTest::addColumn<ToneEqualizerSettings>("settings");
    // Values just past the limit on either side, then NaN, for which an ordinary comparison with a
    // limit is false and which a range check can therefore let through.
    QTest::newRow("gain 6.5") << ToneEqualizerSettings{6.5f, 0.0f, 0.0f, 1.0f};
    QTest::newRow("gain -6.5") << ToneEqualizerSettings{0.0f, -6.5f, 0.0f, 1.0f};
    QTest::newRow("gain NaN") << ToneEqualizerSettings{0.0f, 0.0f, std::nanf(""), 1.0f};
    QTest::newRow("slew 0") << ToneEqualizerSettings{0.0f, 0.0f, 0.0f, 0.0f};
    QTest::newRow("slew 1.5") << ToneEqualizerSettings{0.0f, 0.0f, 0.0f, 1.5f};
}

void TestToneAndLevel::toneRefusals()
{
    QFETCH(ToneEqualizerSettings, settings);
    ToneEqualizer equalizer(kRate);
    QVERIFY(equalizer.configure({1.0f, 2.0f, 3.0f, 0.5f}));
    QVERIFY(!equalizer.configure(settings));
    // The refused rows carry neither a mid gain of 2 nor a slew of 0.5, so a partial takeover of
    // their values would show in these two fields.
    QCOMPARE(equalizer.settings().midGainDb, 2.0f);
    QCOMPARE(equalizer.settings().slewDbPerSecond, 0.5f);
}

// Flat targets pass the signal unchanged but for the ±64 clamp and the flush of tiny values;
// reset returns to flat and the gains glide again from 0 dB.
void TestToneAndLevel::toneFlatPassesAndReset()
{
    ToneEqualizer equalizer(kRate);
    for (int n = 0; n < 1000; ++n) {
        const float input = static_cast<float>(pro_test::sine(440.0, n, 0.7));
        // The channels get opposite signs, so mixing or swapping them would be noticed.
        float left = input, right = -input;
        equalizer.process(left, right);
        QCOMPARE(left, input);
        QCOMPARE(right, -input);
    }
    float big = 70.0f, tiny = 1e-31f;
    equalizer.process(big, tiny);
    QCOMPARE(big, 64.0f);
    QCOMPARE(tiny, 0.0f);

    QVERIFY(equalizer.configure({0.0f, 0.0f, 6.0f, 1.0f}));
    for (int n = 0; n < kRate; ++n) {
        float left = 0.0f, right = 0.0f;
        equalizer.process(left, right);
    }
    // One second at 1 dB/s is 200 steps, about 1 dB; the test asks for a little less.
    QVERIFY(equalizer.currentHighGainDb() > 0.9f);
    equalizer.reset();
    QCOMPARE(equalizer.currentHighGainDb(), 0.0f);
    // 239 pairs are one short of a step, so the gain is still 0 when the count of pairs starts
    // afresh at the reset.
    for (int n = 0; n < 239; ++n) {
        float left = 0.0f, right = 0.0f;
        equalizer.process(left, right);
    }
    QCOMPARE(equalizer.currentHighGainDb(), 0.0f);
}

// Without the adaptation flag the gain never moves; switched off it is exactly 1.
void TestToneAndLevel::levelHoldsWithoutAdaptation()
{
    AutoLevel level(kRate);
    // A whole second of a quiet tone would move the gain by about 1 dB at 1 dB/s if the flag were
    // ignored.
    for (int n = 0; n < kRate; ++n)
        QCOMPARE(level.gain(static_cast<float>(pro_test::sine(200.0, n, 0.01)), false), 1.0f);

    AutoLevelSettings off;
    off.enabled = false;
    QVERIFY(level.configure(off));
    // The input is far below the target and adaptation is allowed, so only the switch keeps the
    // factor at 1.
    for (int n = 0; n < 1000; ++n)
        QCOMPARE(level.gain(0.001f, true), 1.0f);
}

// A steady voice 12 dB under the target raises the gain at 1 dB/s up to the +6 dB limit;
// silence holds it.
void TestToneAndLevel::levelRidesTowardTarget()
{
    AutoLevel level(kRate);
    // The mean square of a sine is half its squared amplitude: 0.0447 squared over 2 is 0.001, or
    // -30 dB.
    const double amplitude = std::sqrt(2.0) * std::pow(10.0, -30.0 / 20.0); // mean square -30 dB
    long long n = 0;
    // The frame counter lives outside the lambda, so the tone continues in phase from one run to
    // the next.
    auto run = [&](double seconds, double scale) {
        for (const long long end = n + std::llround(seconds * kRate); n < end; ++n)
            level.gain(static_cast<float>(pro_test::sine(220.0, n, amplitude * scale)), true);
    };
    run(3.0, 1.0);
    // The tolerance of 0.01 dB is 10 ms of travel, so the ride has to begin almost at once.
    QVERIFY2(std::fabs(level.currentGainDb() - 3.0f) < 0.01f, qPrintable(QString::number(level.currentGainDb())));
    // The 8 s in total would allow 8 dB, and the voice lacks 12, so it is the boost limit that
    // stops the gain at 6.
    run(5.0, 1.0);
    QCOMPARE(level.currentGainDb(), 6.0f);
    run(2.0, 0.0);
    QCOMPARE(level.currentGainDb(), 6.0f);
    // The returned factor is linear: 6 dB is about 1.995, still applied while the input is silent.
    QVERIFY(std::fabs(level.gain(0.0f, true) - std::pow(10.0f, 6.0f / 20.0f)) < 1e-6f);

    level.reset();
    QCOMPARE(level.gain(0.1f, false), 1.0f);
}

void TestToneAndLevel::levelRefusals_data()
{
    QTest::addColumn<AutoLevelSettings>("settings");
    // The fields after the switch are target, boost, cut and speed; each row breaks one of them
    // and keeps the rest valid.
    QTest::newRow("target -8") << AutoLevelSettings{true, -8.0f, 6.0f, 12.0f, 1.0f};
    QTest::newRow("target -37") << AutoLevelSettings{true, -37.0f, 6.0f, 12.0f, 1.0f};
    QTest::newRow("speed 0.05") << AutoLevelSettings{true, -18.0f, 6.0f, 12.0f, 0.05f};
    QTest::newRow("boost 7") << AutoLevelSettings{true, -18.0f, 7.0f, 12.0f, 1.0f};
    QTest::newRow("cut NaN") << AutoLevelSettings{true, -18.0f, 6.0f, std::nanf(""), 1.0f};
}

void TestToneAndLevel::levelRefusals()
{
    QFETCH(AutoLevelSettings, settings);
    AutoLevel level(kRate);
    QVERIFY(level.configure({true, -20.0f, 3.0f, 9.0f, 2.0f}));
    QVERIFY(!level.configure(settings));
    // No refused row has a target of -20 or a speed of 2, so both values can only come from the
    // first configure.
    QCOMPARE(level.settings().targetDb, -20.0f);
    QCOMPARE(level.settings().speedDbPerSecond, 2.0f);
}

} // namespace test_tone_and_level

// The class sits in a namespace, so the macro needs its qualified name.
QTEST_APPLESS_MAIN(test_tone_and_level::TestToneAndLevel)
#include "test_tone_and_level.moc"
