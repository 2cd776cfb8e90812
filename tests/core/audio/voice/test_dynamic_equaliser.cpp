/*
 * Drives the dynamic equaliser frame by frame with a 1 kHz sine and checks both its output and the
 * internal state of its bands. A test builds settings, gets a reset equaliser from freshEqualiser,
 * and runs it with runSine, which passes the settings along with each frame. Changes of type, gain
 * or frequency take effect through designEqBands, whereas the enable and dynamic switches are
 * picked up from the settings during processing. Several tests copy an equaliser or run a second
 * one beside it, so that two behaviours can be compared from the same starting state.
 */
#include "core/audio/voice/dynamic_equaliser.h"
#include "core/audio/voice/voice_dsp_math.h"

#include "voice_test_support.h"

#include <QTest>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <cmath>
#include <memory>
#include <vector>

namespace test_dynamic_equaliser {

using namespace zolv::audio;
using namespace zolv::testing;
using zolv::session::VoiceChainSettings;

namespace {

// The share of the remaining distance that smoothed values cover per frame. Tests reuse it to
// predict glides and fades, so it has to be the value given to processEqStage.
const float kFraction = smoothingFraction(kRate);

// Q of a designed high-pass section: alpha = (1 - a2) / (1 + a2), Q = sin w / (2 alpha).
double highPassQ(const BiquadCoefficients& c, double frequencyHz)
{
    // Inverts a2 = (1 - alpha) / (1 + alpha). For 500 Hz and Q 0.707 at 48 kHz, sin w is about
    // 0.0654 and alpha 0.0463, which gives a2 of about 0.9116; putting that back in returns 0.707.
    const double alpha = (1.0 - c[4]) / (1.0 + c[4]);
    return std::sin(2.0 * std::numbers::pi * frequencyHz / kRate) / (2.0 * alpha);
}

// Only band 0 in use: the other bands are flat peaking bands.
VoiceChainSettings singleBand(int type, float db, float hz, float q)
{
    VoiceChainSettings settings;
    settings.eqType[0] = type;
    settings.eqDb[0] = db;
    settings.eqHz[0] = hz;
    settings.eqQ[0] = q;
    return settings;
}

// The reset puts the design straight into use, so a test may read a section's current coefficients
// before any frame has run.
std::unique_ptr<DynamicEqualiser> freshEqualiser(const VoiceChainSettings& settings)
{
    auto equaliser = std::make_unique<DynamicEqualiser>();
    resetDynamicEqualiser(*equaliser, settings, kRate);
    return equaliser;
}

// Runs a 1 kHz sine of `amplitude` for `frames`; returns the left outputs.
std::vector<float> runSine(DynamicEqualiser& equaliser, const VoiceChainSettings& settings, int frames,
                           double amplitude, long long start = 0)
{
    std::vector<float> out;
    // The sine's phase depends on the absolute frame number. A call that continues an earlier one
    // passes the number of frames already run as `start`; otherwise the jump in phase would add a
    // transient.
    for (long long n = start; n < start + frames; ++n) {
        float l = sineSample(1000.0, n, amplitude);
        float r = l;
        // Works in place on both channels, so l and r are loaded afresh for each frame.
        processEqStage(equaliser, settings, l, r, kRate, kFraction);
        out.push_back(l);
    }
    return out;
}

} // namespace

class TestDynamicEqualiser : public QObject {
    Q_OBJECT

private slots:
    void cutSlopeCascades_data();
    void cutSlopeCascades();
    void peakingBandGainAndDetector();
    void shapeChangeCrossfadesOver256Frames();
    void sameShapeChangeGlides();
    void dynamicBandSettles_data();
    void dynamicBandSettles();
    void dynamicBandSwitchedOffDecaysThenIdles();
    void disablingBandFadesOut();
    void resetThenReplayEqualsFresh();
    void restingFlatEqualiserFollowsNewSettings_data();
    void restingFlatEqualiserFollowsNewSettings();
    void idleBlockPassesFiniteFramesPlusZero();
};

void TestDynamicEqualiser::cutSlopeCascades_data()
{
    QTest::addColumn<int>("slope");
    QTest::addColumn<float>("q");
    QTest::addColumn<QList<double>>("expectedQs");
    // Each 12 dB of slope takes one second-order section, with the Butterworth Qs 1 / (2 cos θ).
    // For 24 dB the angles are π/8 and 3π/8, giving 0.5412 and 1.3066.
    QTest::newRow("24 dB") << 24 << 0.707f << QList<double>{0.5412, 1.3066};
    QTest::newRow("12 dB") << 12 << 0.707f << QList<double>{0.707};
    QTest::newRow("12 dB keeps band Q") << 12 << 2.5f << QList<double>{2.5};
    QTest::newRow("36 dB") << 36 << 0.707f << QList<double>{0.5176, 0.7071, 1.9319};
    QTest::newRow("48 dB") << 48 << 0.707f << QList<double>{0.5098, 0.6013, 0.9000, 2.5629};
    // The band's Q scales the whole cascade relative to 0.7071: 1.414 doubles the Qs, so 0.5412
    // becomes 1.0824 and 1.3066 becomes 2.6131.
    QTest::newRow("24 dB scaled by Q") << 24 << 1.414f << QList<double>{1.0824, 2.6131};
    QTest::newRow("below 12 passes") << 6 << 0.707f << QList<double>{};
}

void TestDynamicEqualiser::cutSlopeCascades()
{
    QFETCH(int, slope);
    QFETCH(float, q);
    QFETCH(QList<double>, expectedQs);
    VoiceChainSettings settings = singleBand(BiquadHighPass, 0.0f, 500.0f, q);
    settings.eqSlope[0] = slope;
    auto equaliser = freshEqualiser(settings);
    const EqBand& band = equaliser->bands[0];
    for (int k = 0; k < kEqSectionsPerBand; ++k) {
        const BiquadCoefficients& c = band.sections[k].current;
        if (k < expectedQs.size()) {
            QVERIFY2(std::fabs(highPassQ(c, 500.0) - expectedQs[k]) < 1e-3,
                     qPrintable(QString::number(highPassQ(c, 500.0))));
            // Far above the corner a section must pass at unity, which the Q alone, read from a2,
            // would not show.
            QVERIFY(std::fabs(biquadMagnitude(c, 20000.0, kRate) - 1.0) < 0.01);
        } else {
            // Sections beyond the slope's need have to be identity, or they would colour the
            // band's output.
            QCOMPARE(c, kIdentityBiquad);
        }
    }
    // The Butterworth cascade is 3 dB down at its corner whatever its order.
    if (!expectedQs.isEmpty() && q == 0.707f) {
        // The section gains at the corner equal their Qs and multiply: for 24 dB, 0.5412 x 1.3066
        // = 0.7071, which is -3.01 dB. Comparing q with 0.707f exactly is sound because both come
        // from the same literal.
        double magnitude = 1.0;
        for (const BiquadSection& section : band.sections)
            magnitude *= biquadMagnitude(section.current, 500.0, kRate);
        QVERIFY(std::fabs(toDb(magnitude) + 3.01) < 0.02);
    }
}

void TestDynamicEqualiser::peakingBandGainAndDetector()
{
    VoiceChainSettings settings = singleBand(BiquadPeaking, 6.0f, 1000.0f, 1.0f);
    auto equaliser = freshEqualiser(settings);
    const std::vector<float> out = runSine(*equaliser, settings, 4800, 0.25);
    float peak = 0.0f;
    // The first 2400 frames are skipped to let the filter's onset die away. The rest spans 50
    // periods of 48 frames, so the sine's crest is sampled.
    for (std::size_t n = 2400; n < out.size(); ++n)
        peak = std::max(peak, std::fabs(out[n]));
    QVERIFY(std::fabs(toDb(peak / 0.25) - 6.0) < 0.05);

    // Shelves detect on their own side, all else on a band-pass, always at 0 dB.
    BiquadCoefficients expected;
    computeBiquadCoefficients(expected, BiquadBandPass, 1000.0, 1.0, 0.0, kRate);
    // Read from current because the reset has just put the design into use; after designEqBands
    // the new detector is found in target.
    QCOMPARE(equaliser->bands[0].detector.current, expected);
    settings.eqType[0] = BiquadLowShelf;
    designEqBands(*equaliser, settings, kRate);
    computeBiquadCoefficients(expected, BiquadLowPass, 1000.0, 1.0, 0.0, kRate);
    QCOMPARE(equaliser->bands[0].detector.target, expected);
    settings.eqType[0] = BiquadHighShelf;
    designEqBands(*equaliser, settings, kRate);
    computeBiquadCoefficients(expected, BiquadHighPass, 1000.0, 1.0, 0.0, kRate);
    QCOMPARE(equaliser->bands[0].detector.target, expected);
}

void TestDynamicEqualiser::shapeChangeCrossfadesOver256Frames()
{
    VoiceChainSettings settings = singleBand(BiquadPeaking, 12.0f, 1000.0f, 1.0f);
    auto equaliser = freshEqualiser(settings);
    runSine(*equaliser, settings, 1000, 0.2);

    // References: one keeps the old filter, one switches without a crossfade.
    auto oldOnly = std::make_unique<DynamicEqualiser>(*equaliser);
    settings.eqType[0] = BiquadLowShelf;
    designEqBands(*equaliser, settings, kRate);
    QCOMPARE(equaliser->bands[0].crossfadeFrames, kEqCrossfadeFrames);
    auto newOnly = std::make_unique<DynamicEqualiser>(*equaliser);
    // With no crossfade frames left, this copy runs the new filter alone from its first frame.
    newOnly->bands[0].crossfadeFrames = 0;
    VoiceChainSettings oldSettings = settings;
    oldSettings.eqType[0] = BiquadPeaking;

    const std::vector<float> faded = runSine(*equaliser, settings, 400, 0.2, 1000);
    const std::vector<float> old = runSine(*oldOnly, oldSettings, 400, 0.2, 1000);
    const std::vector<float> next = runSine(*newOnly, settings, 400, 0.2, 1000);
    // The new filter's weight starts at 0, so the first frame after the change is still the old
    // filter's.
    QCOMPARE(faded[0], old[0]);
    // Without a real difference between the references, the comparisons around it would hold for
    // any crossfade.
    QVERIFY(old[0] != next[0]);
    // The weight rises linearly: at frame 128 of 256 it is 0.5, midway between the two references.
    const float halfway = old[128] + (next[128] - old[128]) * 0.5f;
    QVERIFY(std::fabs(faded[128] - halfway) < 1e-6f);
    for (int n = 256; n < 400; ++n)
        QCOMPARE(faded[n], next[n]);
    QCOMPARE(equaliser->bands[0].crossfadeFrames, 0);
}

// A change that keeps the shape and slope moves only the targets: the filter in use stays as it
// was, keeps its states, and glides by the smoothing fraction per frame without a crossfade.
void TestDynamicEqualiser::sameShapeChangeGlides()
{
    VoiceChainSettings settings = singleBand(BiquadPeaking, 0.0f, 1000.0f, 1.0f);
    auto equaliser = freshEqualiser(settings);
    runSine(*equaliser, settings, 500, 0.2);
    // A copy, not a reference: `band` below follows the live equaliser, and the two are compared.
    const EqBand before = equaliser->bands[0];

    settings.eqDb[0] = 9.0f;
    settings.eqHz[0] = 2500.0f;
    designEqBands(*equaliser, settings, kRate);
    const EqBand& band = equaliser->bands[0];
    BiquadCoefficients designed;
    computeBiquadCoefficients(designed, BiquadPeaking, 2500.0, 1.0, 9.0, kRate);
    QCOMPARE(band.sections[0].target, designed);
    QCOMPARE(band.sections[0].current, before.sections[0].current);
    QCOMPARE(band.sections[0].s1, before.sections[0].s1);
    QCOMPARE(band.sections[0].s2, before.sections[0].s2);
    QCOMPARE(band.crossfadeFrames, 0);

    // A single frame, so the glide takes exactly one step towards the new target.
    runSine(*equaliser, settings, 1, 0.2, 500);
    for (int i = 0; i < kBiquadCoefficientCount; ++i) {
        const double expected = before.sections[0].current[i]
            + (designed[i] - before.sections[0].current[i]) * kFraction;
        QCOMPARE(band.sections[0].current[i], expected);
    }
}

void TestDynamicEqualiser::dynamicBandSettles_data()
{
    QTest::addColumn<float>("rangeDb");
    QTest::addColumn<float>("ratio");
    QTest::addColumn<float>("overDb");
    QTest::addColumn<bool>("boundedByRange");
    // Ratio 4 at 20 dB over the threshold asks for (1 - 1/4) x 20 = 15 dB, more than the range of
    // 6 dB, so the range decides.
    QTest::newRow("cut bounded at -6") << -6.0f << 4.0f << 20.0f << true;
    QTest::newRow("boost bounded at +6") << 6.0f << 4.0f << 20.0f << true;
    // Ratio 2 at 8 dB over asks for (1 - 1/2) x 8 = 4 dB, inside the range of 12 dB. The offset
    // takes the sign of the range, here about -4 dB.
    QTest::newRow("cut below range") << -12.0f << 2.0f << 8.0f << false;
    QTest::newRow("zero range") << 0.0f << 4.0f << 20.0f << true;
}

void TestDynamicEqualiser::dynamicBandSettles()
{
    QFETCH(float, rangeDb);
    QFETCH(float, ratio);
    QFETCH(float, overDb);
    QFETCH(bool, boundedByRange);
    VoiceChainSettings settings = singleBand(BiquadPeaking, 0.0f, 1000.0f, 1.0f);
    settings.eqDynamic[0] = true;
    settings.eqRangeDb[0] = rangeDb;
    settings.eqRatio[0] = ratio;
    // A 0.2 sine at the centre reads about -17 dB on the detector.
    settings.eqThresholdDb[0] = -17.0f - overDb;
    auto equaliser = freshEqualiser(settings);
    runSine(*equaliser, settings, kRate, 0.2);

    const EqBand& band = equaliser->bands[0];
    // detectorPower is a squared quantity, hence 10 log10 and not 20. The measured level is used
    // in place of the nominal -17 dB, so the detector's own ripple does not count as an error.
    const float level = 10.0f * std::log10(band.detectorPower);
    const float expected = boundedByRange
        ? rangeDb
        : std::copysign((1.0f - 1.0f / ratio) * (level - settings.eqThresholdDb[0]), rangeDb);
    QVERIFY2(std::fabs(band.dynamicOffsetDb - expected) < 0.05f,
             qPrintable(QString::number(band.dynamicOffsetDb)));

    // The offset is redesigned into section 0 every 16 frames.
    BiquadCoefficients designed;
    computeBiquadCoefficients(designed, BiquadPeaking, 1000.0, 1.0, band.dynamicOffsetDb, kRate);
    const double gainDb = toDb(biquadMagnitude(band.sections[0].current, 1000.0, kRate));
    // Leaves room for the filter in use to trail the offset, as it is redesigned at intervals and
    // then glides.
    QVERIFY(std::fabs(gainDb - toDb(biquadMagnitude(designed, 1000.0, kRate))) < 0.05);
}

void TestDynamicEqualiser::dynamicBandSwitchedOffDecaysThenIdles()
{
    VoiceChainSettings settings = singleBand(BiquadPeaking, 0.0f, 1000.0f, 1.0f);
    settings.eqDynamic[0] = true;
    settings.eqThresholdDb[0] = -40.0f;
    auto equaliser = freshEqualiser(settings);
    runSine(*equaliser, settings, kRate / 2, 0.2);
    // Makes sure there is a reduction to decay: at -17 dB the signal is some 23 dB above the
    // threshold.
    QVERIFY(equaliser->bands[0].dynamicOffsetDb < -5.9f);

    // No new design is made: the switch takes effect from the settings passed with the next frame.
    settings.eqDynamic[0] = false;
    const float powerBefore = equaliser->bands[0].detectorPower;
    const float offsetBefore = equaliser->bands[0].dynamicOffsetDb;
    runSine(*equaliser, settings, 10, 0.2, kRate / 2);
    QVERIFY(equaliser->bands[0].detectorPower != powerBefore); // still following while it decays
    QVERIFY(equaliser->bands[0].dynamicOffsetDb > offsetBefore);

    runSine(*equaliser, settings, kRate * 2, 0.2, kRate / 2 + 10);
    // A copy, so that the state at rest can be compared with the state 100 frames later.
    const EqBand settled = equaliser->bands[0];
    QVERIFY(std::fabs(settled.dynamicOffsetDb) <= kEqOffsetActiveDb);
    runSine(*equaliser, settings, 100, 0.2, kRate * 3);
    // The sine is still playing, so a detector that was still running would have changed its power
    // and states. Unchanged values show that it has stopped.
    QCOMPARE(equaliser->bands[0].detectorPower, settled.detectorPower);
    QCOMPARE(equaliser->bands[0].detector.s1, settled.detector.s1);
}

void TestDynamicEqualiser::disablingBandFadesOut()
{
    VoiceChainSettings settings = singleBand(BiquadPeaking, 12.0f, 1000.0f, 1.0f);
    auto equaliser = freshEqualiser(settings);
    runSine(*equaliser, settings, 2000, 0.1);
    settings.eqBandEnabled[0] = false;
    const std::vector<float> out = runSine(*equaliser, settings, 4800, 0.1, 2000);
    // The fade starts at 1 and loses kFraction of itself per frame, so 4800 frames leave (1 -
    // kFraction) to the power 4800.
    QVERIFY(std::fabs(equaliser->bands[0].enableFade - std::pow(1.0f - kFraction, 4800.0f)) < 1e-4f);
    // Still boosted just after the switch, flat once faded.
    float early = 0.0f, late = 0.0f;
    // 48 frames are one full period of the sine and so contain its crest. The 12 dB boost takes
    // 0.1 to about 0.4, and the fade has barely begun.
    for (int n = 0; n < 48; ++n)
        early = std::max(early, std::fabs(out[n]));
    for (int n = 4000; n < 4800; ++n)
        late = std::max(late, std::fabs(out[n]));
    QVERIFY(early > 0.3f);
    QVERIFY(std::fabs(late - 0.1f) < 0.002f);
}

void TestDynamicEqualiser::resetThenReplayEqualsFresh()
{
    VoiceChainSettings settings = singleBand(BiquadHighShelf, -8.0f, 3000.0f, 0.9f);
    settings.eqDynamic[0] = true;
    // A second band with a 36 dB cut brings a three-section cascade into play, so the reset has
    // more than one section's states to clear.
    settings.eqType[2] = BiquadLowPass;
    settings.eqSlope[2] = 36;
    auto used = freshEqualiser(settings);
    runSine(*used, settings, 3000, 0.5);
    resetDynamicEqualiser(*used, settings, kRate);
    auto fresh = freshEqualiser(settings);
    // The vectors are compared for exact equality, so any state surviving the reset, in a filter,
    // a detector or an offset, would show.
    QCOMPARE(runSine(*used, settings, 2000, 0.5), runSine(*fresh, settings, 2000, 0.5));
}

void TestDynamicEqualiser::restingFlatEqualiserFollowsNewSettings_data()
{
    QTest::addColumn<bool>("switchBandOff");
    QTest::newRow("band gain") << false;
    QTest::newRow("band gain, another band switched off") << true;
}

// A flat equaliser that has come to rest passes frames straight through; a new design must end
// that at once. It then behaves like an equaliser designed the same way from a fresh flat start.
void TestDynamicEqualiser::restingFlatEqualiserFollowsNewSettings()
{
    QFETCH(bool, switchBandOff);
    const VoiceChainSettings flat;
    VoiceChainSettings changed = singleBand(BiquadPeaking, 9.0f, 1000.0f, 1.0f);
    changed.eqType[4] = BiquadHighPass;
    changed.eqHz[4] = 3000.0f;
    changed.eqBandEnabled[4] = !switchBandOff;

    auto rested = freshEqualiser(flat);
    const std::vector<float> passed = runSine(*rested, flat, 20000, 0.5);
    // Confirms that the signal comes through unchanged before the new design arrives.
    QCOMPARE(passed.back(), static_cast<float>(sineSample(1000.0, 19999, 0.5)));
    designEqBands(*rested, changed, kRate);
    auto fresh = freshEqualiser(flat);
    designEqBands(*fresh, changed, kRate);
    // Both runs start at frame 20000 to see the same input. The fresh equaliser has had no signal,
    // yet must match exactly, so the long rest may leave no trace in the filters.
    const std::vector<float> followed = runSine(*rested, changed, 4000, 0.5, 20000);
    QCOMPARE(followed, runSine(*fresh, changed, 4000, 0.5, 20000));
    // +9 dB at the peak; the high-pass band at 3 kHz, while on, passes 1 kHz at about -19 dB.
    const float peak = *std::max_element(followed.end() - 480, followed.end());
    const double expected = 0.5 * std::pow(10.0, 9.0 / 20.0) * (switchBandOff ? 1.0 : 0.110);
    QVERIFY2(std::fabs(peak - expected) < 0.1 * expected, qPrintable(QString::number(peak)));
}


// An idle flat equaliser passes a block's leading finite frames as x + 0 (a negative zero comes
// out positive) and counts them; it stops at the first frame with a non-finite sample, which the
// frame function cleans, and declines when a band turns dynamic or the fraction differs.
void TestDynamicEqualiser::idleBlockPassesFiniteFramesPlusZero()
{
    VoiceChainSettings settings;
    auto equaliser = freshEqualiser(settings);
    runSine(*equaliser, settings, 64, 0.5);
    const std::uint32_t counted = equaliser->frameCounter;

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN at index 5 ends the pass after five frames. The finite frame behind it has to stay
    // untouched as well, including the negative zero on the right.
    std::vector<float> left{0.5f, -0.0f, 1e-30f, -0.25f, 0.0f, nan, 0.125f};
    std::vector<float> right{-0.0f, 0.75f, -1e-3f, -0.0f, 0.5f, 0.5f, -0.0f};
    const std::vector<float> leftIn = left, rightIn = right;
    QCOMPARE(passIdleEqFrames(*equaliser, settings, left.data(), right.data(), left.size(), kFraction), std::size_t(5));
    QCOMPARE(equaliser->frameCounter, counted + 5);
    // Compares bit patterns because == treats -0 and +0 as equal and a NaN as unequal to itself.
    const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
    for (std::size_t i = 0; i < left.size(); ++i) {
        const bool passed = i < 5;
        QCOMPARE(bits(left[i]), bits(passed ? leftIn[i] + 0.0f : leftIn[i]));
        QCOMPARE(bits(right[i]), bits(passed ? rightIn[i] + 0.0f : rightIn[i]));
    }
    QCOMPARE(bits(left[1]), 0u);
    QCOMPARE(bits(right[3]), 0u);

    std::vector<float> more{-0.0f, 0.5f};
    // The fraction differs from the one used in the run above, so the call has to refuse the
    // block.
    QCOMPARE(passIdleEqFrames(*equaliser, settings, more.data(), more.data(), 1, kFraction * 0.5f), std::size_t(0));
    VoiceChainSettings dynamic = settings;
    dynamic.eqDynamic[2] = true;
    QCOMPARE(passIdleEqFrames(*equaliser, dynamic, more.data(), more.data(), 1, kFraction), std::size_t(0));
    // A negative zero still in place shows that the refused calls did not even write x + 0.
    QCOMPARE(bits(more[0]), bits(-0.0f));
    QCOMPARE(equaliser->frameCounter, counted + 5);
}

} // namespace test_dynamic_equaliser

QTEST_APPLESS_MAIN(test_dynamic_equaliser::TestDynamicEqualiser)
#include "test_dynamic_equaliser.moc"
